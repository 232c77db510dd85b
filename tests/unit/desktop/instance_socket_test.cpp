#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "platform/os/linux/instance_socket.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using zelk::os::Handover;
using zelk::os::InstanceSocket;
using zelk::test::TempDir;  // 0700, as a private folder's parent must be

namespace {

// What a serving primary has handed on so far, from its serving thread.
class Received {
public:
    explicit Received(InstanceSocket& primary) {
        primary.serve([this](Handover h) {
            std::lock_guard lock(mutex_);
            got_.push_back(std::move(h));
            cond_.notify_all();
        });
    }
    // Waits until `n` hand-overs have come (or a generous time has passed).
    std::vector<Handover> wait_for(std::size_t n) {
        std::unique_lock lock(mutex_);
        cond_.wait_for(lock, std::chrono::seconds(10), [&] { return got_.size() >= n; });
        return got_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    std::vector<Handover> got_;
};

// Runs `second` beside the primary, which serves hand-overs until it has one.
std::vector<Handover> serve_one(Received& received, std::future<void>& second) {
    auto got = received.wait_for(1);
    second.wait();
    return got;
}

// A process of this user that connects to the socket and keeps silent.
int connect_silently(const fs::path& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    return fd;
}

}  // namespace

TEST(Handover, AnyBytesSurviveTheWireForm) {
    const Handover cases[] = {
        {{"/usr/bin/zelkchat"}, "/home/u"},
        {{"zelkchat", "", "a,b:c", std::string("nul\0inside", 10), "下载", "12:34,"}, "/tmp/with space"},
        {{}, ""},
    };
    for (const Handover& h : cases) EXPECT_EQ(zelk::os::decode_handover(zelk::os::encode_handover(h)), h);
}

TEST(Handover, MalformedMessagesAreRefused) {
    const std::string good = zelk::os::encode_handover({{"zelkchat"}, "/"});
    const std::string cases[] = {
        "",
        "zelkchat-handover 2\n1:/,",
        good.substr(0, good.size() - 1),  // cut short
        good + "5:abc,",                  // length beyond the end
        good + "3:abcd",                  // no comma after the field
        good + "x:a,",                    // not a number
        good + "-1:a,",
        good + "99999999999:a,",               // absurd length
        std::string("zelkchat-handover 1\n"),  // no working folder
    };
    for (const std::string& m : cases) EXPECT_FALSE(zelk::os::decode_handover(m)) << m;
}

TEST(InstanceSocket, SecondProcessHandsItsCommandLineToTheFirst) {
    TempDir dir;
    auto first = InstanceSocket::acquire(dir.path, "app.zelk.chat", {{"zelkchat"}, "/"});
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(first->primary);
    EXPECT_FALSE(first->handed_over);
    EXPECT_EQ(fs::status(dir.path / "app.zelk.chat.sock").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    Received received(*first->primary);
    const Handover sent{{"zelkchat", "--flag", "x y"}, "/some/where"};
    std::promise<bool> handed;
    auto second = std::async(std::launch::async, [&] {
        // A new open of the lock file: the lock is held, as by another process.
        auto r = InstanceSocket::acquire(dir.path, "app.zelk.chat", sent);
        handed.set_value(r && r->handed_over && !r->primary);
    });
    auto got = serve_one(received, second);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], sent);
    EXPECT_TRUE(handed.get_future().get());

    // Once the first is gone, a stale socket file does not keep the next start out.
    first->primary.reset();
    std::ofstream(dir.path / "app.zelk.chat.sock") << "stale";
    auto next = InstanceSocket::acquire(dir.path, "app.zelk.chat", sent);
    ASSERT_TRUE(next) << next.error();
    EXPECT_TRUE(next->primary);
}

TEST(InstanceSocket, UnsafeFoldersAndForeignFilesAreRefused) {
    TempDir dir;
    fs::create_directory(dir.path / "open");
    fs::permissions(dir.path / "open", fs::perms::all);  // 0777: anyone could plant a socket
    fs::create_directory_symlink(dir.path, dir.path / "link");
    std::ofstream(dir.path / "file");
    for (const char* name : {"open", "link", "file", "missing"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(zelk::os::check_private_folder(dir.path / name));
        EXPECT_FALSE(InstanceSocket::acquire(dir.path / name, "app.zelk.chat", {{"zelkchat"}, "/"}));
    }
    EXPECT_TRUE(zelk::os::check_private_folder(dir.path));

    // A lock "file" that is a link or a folder is not followed or used.
    fs::create_symlink(dir.path / "file", dir.path / "app.zelk.chat.lock");
    EXPECT_FALSE(InstanceSocket::acquire(dir.path, "app.zelk.chat", {{"zelkchat"}, "/"}));
    fs::remove(dir.path / "app.zelk.chat.lock");
    fs::create_directory(dir.path / "app.zelk.chat.lock");
    EXPECT_FALSE(InstanceSocket::acquire(dir.path, "app.zelk.chat", {{"zelkchat"}, "/"}));

    // A path too long for a Unix socket is an error, not a truncated name.
    EXPECT_FALSE(InstanceSocket::acquire(dir.path, std::string(120, 'a'), {{"zelkchat"}, "/"}));
}

TEST(InstanceSocket, AHolderThatDoesNotAnswerKeepsTheSecondStartOut) {
    TempDir dir;
    auto first = InstanceSocket::acquire(dir.path, "app.zelk.chat", {{"zelkchat"}, "/"});
    ASSERT_TRUE(first && first->primary);
    // The first never serves its socket (as a hung process would).
    auto second =
        InstanceSocket::acquire(dir.path, "app.zelk.chat", {{"zelkchat"}, "/"}, std::chrono::milliseconds(300));
    ASSERT_TRUE(second) << second.error();
    EXPECT_FALSE(second->primary);
    EXPECT_FALSE(second->handed_over);
    EXPECT_FALSE(second->handover_error.empty());
}

TEST(InstanceSocket, GarbageFromAPeerIsDroppedAndTheGuardKeepsServing) {
    TempDir dir;
    auto first = InstanceSocket::acquire(dir.path, "app.zelk.chat", {{"zelkchat"}, "/"});
    ASSERT_TRUE(first && first->primary);
    Received received(*first->primary);
    auto garbage = std::async(std::launch::async, [&] {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, (dir.path / "app.zelk.chat.sock").c_str());
        std::string answer;
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            (void)!write(fd, "hello", 5);
            shutdown(fd, SHUT_WR);
            // The guard closes the connection without an answer.
            char buf[16];
            for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) answer.append(buf, std::size_t(n));
        }
        close(fd);
        return answer;
    });
    EXPECT_EQ(garbage.get(), "");

    const Handover sent{{"zelkchat"}, "/x"};
    auto second =
        std::async(std::launch::async, [&] { (void)InstanceSocket::acquire(dir.path, "app.zelk.chat", sent); });
    auto got = serve_one(received, second);
    ASSERT_EQ(got.size(), 1u);  // nothing from the garbage
    EXPECT_EQ(got[0], sent);
}

TEST(InstanceSocket, SilentPeersHoldUpNoHandover) {
    TempDir dir;
    auto first = InstanceSocket::acquire(dir.path, "app.zelk.chat", {{"zelkchat"}, "/"});
    ASSERT_TRUE(first && first->primary);
    Received received(*first->primary);
    // More silent peers than the guard reads at once, each holding its
    // connection open: read one after another, they would hold a hand-over
    // back far beyond the second start's patience.
    std::vector<int> silent;
    for (int i = 0; i < 40; ++i) silent.push_back(connect_silently(dir.path / "app.zelk.chat.sock"));

    const Handover sent{{"zelkchat", "--after-the-silent-ones"}, "/y"};
    auto second = InstanceSocket::acquire(dir.path, "app.zelk.chat", sent);
    ASSERT_TRUE(second) << second.error();
    EXPECT_TRUE(second->handed_over) << second->handover_error;
    EXPECT_EQ(received.wait_for(1), std::vector<Handover>{sent});
    for (int fd : silent) close(fd);

    // The guard stops serving when it goes, silent peers or not.
    silent.push_back(connect_silently(dir.path / "app.zelk.chat.sock"));
    first->primary.reset();
    EXPECT_FALSE(fs::exists(dir.path / "app.zelk.chat.sock"));
    close(silent.back());
}
