// Revealing a file goes to the file manager over a private session bus. The
// call must not wait for the file manager's answer, and a file manager that
// answers with an error leaves the folder to xdg-open.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/os/os.hpp"
#include "support/env_override.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using zelk::test::read_file;

namespace {

// Introspection data for the one method the fake serves: ShowItems takes an array of URIs and a
// second string, which the handler reads and ignores.
constexpr const char* kXml = R"xml(<node><interface name="org.freedesktop.FileManager1">
  <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
</interface></node>)xml";

// A file manager on its own thread and main context. It holds each call
// until the test lets it answer, with success or with an error.
class FakeFileManager {
public:
    // Polls ready_ every 10 ms, so the constructor returns only after the fake has connected,
    // registered its object and asked for the file-manager name.
    explicit FakeFileManager(const std::string& address) {
        thread_ = std::thread([this, address] { serve(address); });
        while (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Quitting the loop lets serve answer any calls still held and free its objects before the
    // join.
    ~FakeFileManager() {
        g_main_loop_quit(loop_);
        thread_.join();
    }
    // Returns a copy under the lock, because the handler appends on the serving thread.
    std::vector<std::string> uris() {
        std::lock_guard lock(mutex_);
        return uris_;
    }
    // Runs finish on the fake's own context, so held invocations are answered on the thread that
    // owns them; the unary plus turns each capture-less lambda into the plain function pointer
    // that g_main_context_invoke takes.
    void answer(bool ok) {
        g_main_context_invoke(
            context_,
            ok ? +[](gpointer p) -> gboolean { return static_cast<FakeFileManager*>(p)->finish(true); }
               : +[](gpointer p) -> gboolean { return static_cast<FakeFileManager*>(p)->finish(false); },
            this);
    }

private:
    // Answers every held call with an empty reply or a Failed error, then empties the list;
    // G_SOURCE_REMOVE makes the scheduled call run once.
    gboolean finish(bool ok) {
        for (GDBusMethodInvocation* inv : held_) {
            if (ok) g_dbus_method_invocation_return_value(inv, nullptr);
            else g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.Failed", "no window");
        }
        held_.clear();
        return G_SOURCE_REMOVE;
    }

    // The context is made the thread default before connecting and registering, so GDBus
    // dispatches ShowItems calls into this thread's loop.
    void serve(const std::string& address) {
        context_ = g_main_context_new();
        g_main_context_push_thread_default(context_);
        loop_ = g_main_loop_new(context_, FALSE);
        // The message-bus flag makes this a named peer on the private daemon, so it can own a
        // well-known name.
        GDBusConnection* bus =
            g_dbus_connection_new_for_address_sync(address.c_str(),
                                                   GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                   nullptr, nullptr, nullptr);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
        // Static so the table outlives the registration. The handler records each URI under the
        // lock and keeps the invocation without replying, which is what lets the test see reveal
        // return before any answer.
        static const GDBusInterfaceVTable vtable{
            [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* params,
               GDBusMethodInvocation* inv, gpointer p) {
                auto* self = static_cast<FakeFileManager*>(p);
                GVariantIter* it = nullptr;
                const char* startup = nullptr;
                // "&s" borrows the second string from params; "as" yields an iterator that is
                // freed below.
                g_variant_get(params, "(as&s)", &it, &startup);
                const char* uri = nullptr;
                std::lock_guard lock(self->mutex_);
                while (g_variant_iter_next(it, "&s", &uri)) self->uris_.push_back(uri);
                g_variant_iter_free(it);
                self->held_.push_back(inv);
            },
            nullptr,
            nullptr,
            {}};
        g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", node->interfaces[0], &vtable, this,
                                          nullptr, nullptr);
        // Claims the file-manager name on the private bus, so calls addressed to that name reach
        // this object.
        GVariant* r =
            g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                        "RequestName", g_variant_new("(su)", "org.freedesktop.FileManager1", 4u),
                                        nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        if (r) g_variant_unref(r);
        ready_ = true;
        g_main_loop_run(loop_);
        // Once the loop has quit, any call still held gets a success reply, so none is left open
        // when the connection is released.
        finish(true);
        g_object_unref(bus);
        g_dbus_node_info_unref(node);
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }

    std::thread thread_;
    std::atomic<bool> ready_{false};
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::mutex mutex_;
    std::vector<std::string> uris_;
    std::vector<GDBusMethodInvocation*> held_;
};

// Runs the main context (the host's event loop) until `done` or a generous limit.
template <class F>
bool pump_until(F done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        // A non-blocking pass over the default context; the 5 ms sleep keeps the wait from
        // spinning at full speed.
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// One private bus for the whole suite: the process keeps its first session
// bus connection for good.
class Reveal : public testing::Test {
protected:
    // dbus-daemon prints its address on one line and its pid on the next; the suite keeps both,
    // one to connect and one to stop it.
    static void SetUpTestSuite() {
        FILE* out = popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
        ASSERT_TRUE(out);
        char address[512] = {}, pid[32] = {};
        ASSERT_TRUE(std::fgets(address, sizeof address, out));
        ASSERT_TRUE(std::fgets(pid, sizeof pid, out));
        pclose(out);
        address_ = address;
        // fgets keeps the newline, which would otherwise become part of the bus address.
        address_.erase(address_.find_last_not_of("\n") + 1);
        bus_pid_ = std::atoi(pid);
    }
    static void TearDownTestSuite() {
        // bus_pid_ stays 0 when setup failed, so nothing is killed then.
        if (bus_pid_ > 0) kill(bus_pid_, SIGTERM);
    }
    // The script appends each argument on its own line to `opened`, so a fallback that opens the
    // folder leaves exactly the folder path and a newline there.
    void SetUp() override {
        // An xdg-open that only notes its arguments.
        fs::create_directories(dir_ / "bin");
        std::ofstream(dir_ / "bin" / "xdg-open")
            << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"" << (dir_ / "opened").string() << "\"\n";
        fs::permissions(dir_ / "bin" / "xdg-open", fs::perms::owner_all);
        // The temporary bin goes first on PATH, so a fallback finds this xdg-open before any real
        // one.
        path_.set((dir_ / "bin").string() + ":" + path_.saved().value_or(""));
        bus_.set(address_);
        std::ofstream(dir_ / "saved file.txt") << "x";
    }
    static inline std::string address_;
    static inline int bus_pid_ = 0;
    // tmp_ must be declared before dir_, because members initialise in declaration order and dir_
    // copies tmp_.path.
    zelk::test::TempDir tmp_{"zelk-reveal"};
    fs::path dir_ = tmp_.path;
    zelk::test::EnvOverride path_{"PATH"};
    zelk::test::EnvOverride bus_{"DBUS_SESSION_BUS_ADDRESS"};
};

}  // namespace

TEST_F(Reveal, ReturnsBeforeTheFileManagerAnswersAndFallsBackOnItsError) {
    FakeFileManager manager(address_);
    const fs::path file = dir_ / "saved file.txt";
    // The file name has a space, so the expected URI is built by GLib with the same escaping the
    // fake receives.
    gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
    const std::string expected_uri = uri;
    g_free(uri);

    // 1. The file manager takes the call and holds its answer: reveal has returned already.
    ASSERT_TRUE(zelk::os::reveal_in_file_manager(file));
    // The test waits on the fake's record rather than on reveal itself, which shows reveal
    // returned while the call was still held.
    ASSERT_TRUE(pump_until([&] { return manager.uris().size() == 1; }));
    EXPECT_EQ(manager.uris()[0], expected_uri);
    manager.answer(true);
    // About 200 ms of pumping after the success reply, giving any wrong fallback time to run
    // before the check below.
    for (int i = 0; i < 20; ++i) {
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(fs::exists(dir_ / "opened"));  // a file manager that showed the file needs no fallback

    // 2. An error from the file manager opens the folder instead.
    ASSERT_TRUE(zelk::os::reveal_in_file_manager(file));
    ASSERT_TRUE(pump_until([&] { return manager.uris().size() == 2; }));
    manager.answer(false);
    // After the error reply, the fallback runs from the pumped main context and opens the folder,
    // not the file.
    ASSERT_TRUE(pump_until([&] { return read_file(dir_ / "opened") == dir_.string() + "\n"; }));
}

TEST_F(Reveal, WithoutAFileManagerTheFolderOpens) {
    ASSERT_TRUE(zelk::os::reveal_in_file_manager(dir_ / "saved file.txt"));
    ASSERT_TRUE(pump_until([&] { return read_file(dir_ / "opened") == dir_.string() + "\n"; }));
}

TEST_F(Reveal, WithoutABusTheFolderOpensAtOnce) {
    bus_.unset();
    // With no bus address set and a runtime folder without a bus socket, there is no session bus
    // to find.
    zelk::test::EnvOverride runtime("XDG_RUNTIME_DIR", dir_);  // holds no bus socket
    ASSERT_TRUE(zelk::os::reveal_in_file_manager(dir_ / "saved file.txt"));
    ASSERT_TRUE(pump_until([&] { return read_file(dir_ / "opened") == dir_.string() + "\n"; }));
}
