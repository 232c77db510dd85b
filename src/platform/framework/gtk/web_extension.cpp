// The host's web-process extension: the bridge's native channel inside the
// web process. In the main world of a top-level document from the embedded
// asset store it runs the page's bridge script (bridge.js) before any of the
// document's own scripts and hands it a function that sends a batch of
// requests to the host as a user message. Iframes, other worlds and
// documents from anywhere else get nothing: the engine says which frame,
// world and address a window object belongs to, page script cannot change
// that. Answers and native events from the host go back into the bridge
// through the function the bridge script returned, which only this file
// holds.
//
// Every store document (a frame of the store inside a store document too)
// also gets document.cookie from the store's cookie jar (cookies.js): this
// process keeps a copy of the host's jar for reading at once, and sends
// each cookie a script sets to the host, which keeps and stores the jar.
//
// Redirects to anything but the web and the store are cancelled before the
// engine follows them.
//
// Runs on the web process's main thread, as every signal here is emitted.
#include <webkit2/webkit-web-extension.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "common/startup_timeline.hpp"
#include "platform/framework/bridge_channel.hpp"
#include "platform/framework/cookie_jar.hpp"
#include "platform/framework/web_policy.hpp"
#include "platform/glib/owned.hpp"

namespace zelk::fw::gtk {
extern const std::string_view kBridgeScript;
extern const std::string_view kCookieScript;
}

namespace {

using namespace zelk::fw;
namespace glib = zelk::glib;

constexpr const char* kPageKey = "zelkchat-bridge-channel";

WebKitWebExtension* the_extension = nullptr;

// This process's copy of the host's cookies of the store.
CookieJar& cookie_jar() {
    static CookieJar jar;
    return jar;
}

// The bridge of one document: its page, and while it is the page's current
// document, the bridge script's receive(kind, text, detail) for the host's
// later answers and events. Only the current document's receive is held (it
// keeps its document's script alive); a document shown again from the
// back-forward cache becomes current again with its next request.
struct Channel {
    WebKitWebPage* page = nullptr;  // weak: null once the page is gone
    glib::Ref<JSCValue> receive;    // while current

    explicit Channel(WebKitWebPage* p) : page(p) {
        g_object_add_weak_pointer(G_OBJECT(page), reinterpret_cast<gpointer*>(&page));
    }
    ~Channel() {
        if (page) g_object_remove_weak_pointer(G_OBJECT(page), reinterpret_cast<gpointer*>(&page));
    }
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;
    void release() { receive.reset(); }
};

using ChannelRef = std::shared_ptr<Channel>;

// What a page keeps: the channel of its current top-level document, if any.
struct PageState {
    ChannelRef current;
    void make_current(ChannelRef channel) {
        if (current && current != channel) current->release();
        current = std::move(channel);
    }
    ~PageState() { make_current(nullptr); }
};

PageState* state_of(WebKitWebPage* page) {
    return static_cast<PageState*>(g_object_get_data(G_OBJECT(page), kPageKey));
}

// Calls a bridge script's receive(kind, text[, detail]).
void deliver(JSCValue* receive, const char* kind, GBytes* text, const char* detail = nullptr) {
    if (!receive) return;
    JSCContext* context = jsc_value_get_context(receive);
    auto value = glib::Ref<JSCValue>::adopt(jsc_value_new_string_from_bytes(context, text));
    auto result = glib::Ref<JSCValue>::adopt(
        detail ? jsc_value_function_call(receive, G_TYPE_STRING, kind, JSC_TYPE_VALUE, value.get(), G_TYPE_STRING,
                                         detail, G_TYPE_NONE)
               : jsc_value_function_call(receive, G_TYPE_STRING, kind, JSC_TYPE_VALUE, value.get(), G_TYPE_NONE));
    jsc_context_clear_exception(context);
}

glib::Bytes bytes_of(WebKitUserMessage* message) {
    GVariant* params = message ? webkit_user_message_get_parameters(message) : nullptr;
    if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE_BYTESTRING)) return {};
    return glib::Bytes(g_variant_get_data_as_bytes(params));
}

// A (floating) message whose parameters are `bytes` as a byte string.
WebKitUserMessage* bytes_message(const char* name, GBytes* bytes) {
    return webkit_user_message_new(name, g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, bytes, TRUE));
}

// A batch on its way to the host, and the receive of the document that sent it.
struct PendingBatch {
    glib::Bytes batch;
    glib::Ref<JSCValue> receive;
};

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<PendingBatch> pending(static_cast<PendingBatch*>(data));
    glib::Error error;
    auto reply = glib::Ref<WebKitUserMessage>::adopt(
        webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, error.out()));
    if (reply) {
        if (glib::Bytes answers = bytes_of(reply.get()); answers && g_bytes_get_size(answers.get()) > 0)
            deliver(pending->receive.get(), "answer", answers.get());
    } else {
        deliver(pending->receive.get(), "failed", pending->batch.get(),
                glib::message(error, "the host did not answer"));
    }
}

// post(batch, receive): the native channel, as the bridge script holds it.
void on_post(JSCValue* batch, JSCValue* receive, gpointer data) {
    const ChannelRef& channel = *static_cast<ChannelRef*>(data);
    if (!channel->page || !jsc_value_is_string(batch) || !jsc_value_is_function(receive)) return;
    // The document that asks is the one the page shows.
    if (PageState* state = state_of(channel->page)) {
        state->make_current(channel);
        if (!channel->receive) channel->receive = glib::Ref<JSCValue>::borrow(receive);
    }
    // As bytes with their length: a NUL in the batch does not cut it short.
    glib::Bytes bytes(jsc_value_to_string_as_bytes(batch));
    if (!bytes) return;
    WebKitUserMessage* message = bytes_message(kRequestMessage, bytes.get());
    webkit_web_page_send_message_to_view(channel->page, message, nullptr, on_reply,
                                         new PendingBatch{std::move(bytes), glib::Ref<JSCValue>::borrow(receive)});
}

// ---- document.cookie ----------------------------------------------------------------

// read(path): what document.cookie reads (a new string, as the engine wants it).
char* on_cookie_read(const char* path, gpointer) {
    return g_strdup(cookie_jar().read(path ? path : "/", CookieJar::Clock::now()).c_str());
}

// write(path, text): one cookie set by script, kept here and sent to the host.
void on_cookie_write(const char* path, const char* text, gpointer data) {
    if (!path || !text) return;
    if (!cookie_jar().set_from_script(text, path, CookieJar::Clock::now())) return;
    WebKitWebPage* page =
        the_extension ? webkit_web_extension_get_page(the_extension, *static_cast<guint64*>(data)) : nullptr;
    if (!page) return;
    const std::string payload = std::string(path) + '\n' + text;
    glib::Bytes bytes(g_bytes_new(payload.data(), payload.size()));
    webkit_web_page_send_message_to_view(page, bytes_message(kCookieMessage, bytes.get()), nullptr, nullptr,
                                         nullptr);
}

void install_cookies(JSCContext* context, WebKitWebPage* page, const char* uri) {
    auto read = glib::Ref<JSCValue>::adopt(jsc_value_new_function(context, nullptr, G_CALLBACK(on_cookie_read),
                                                                   nullptr, nullptr, G_TYPE_STRING, 1, G_TYPE_STRING));
    auto write = glib::Ref<JSCValue>::adopt(jsc_value_new_function(
        context, nullptr, G_CALLBACK(on_cookie_write), new guint64(webkit_web_page_get_id(page)),
        [](gpointer p) { delete static_cast<guint64*>(p); }, G_TYPE_NONE, 2, G_TYPE_STRING, G_TYPE_STRING));
    auto setup = glib::Ref<JSCValue>::adopt(jsc_context_evaluate_with_source_uri(
        context, zelk::fw::gtk::kCookieScript.data(), gssize(zelk::fw::gtk::kCookieScript.size()),
        "zelkchat-cookies.js", 1));
    glib::Ref<JSCValue> done;
    if (setup && jsc_value_is_function(setup.get()))
        done = glib::Ref<JSCValue>::adopt(jsc_value_function_call(setup.get(), JSC_TYPE_VALUE, read.get(),
                                                                  JSC_TYPE_VALUE, write.get(), G_TYPE_NONE));
    if (JSCException* exception = jsc_context_get_exception(context)) {
        g_warning("document.cookie could not start in %s: %s", uri, jsc_exception_get_message(exception));
        jsc_context_clear_exception(context);
    }
}

// ---- documents ---------------------------------------------------------------------

void install_bridge(JSCContext* context, WebKitWebPage* page, PageState& state, const char* uri) {
    auto channel = std::make_shared<Channel>(page);
    auto post = glib::Ref<JSCValue>::adopt(jsc_value_new_function(
        context, nullptr, G_CALLBACK(on_post), new ChannelRef(channel),
        [](gpointer p) { delete static_cast<ChannelRef*>(p); }, G_TYPE_NONE, 2, JSC_TYPE_VALUE, JSC_TYPE_VALUE));
    auto setup = glib::Ref<JSCValue>::adopt(jsc_context_evaluate_with_source_uri(
        context, zelk::fw::gtk::kBridgeScript.data(), gssize(zelk::fw::gtk::kBridgeScript.size()),
        "zelkchat-bridge.js", 1));
    glib::Ref<JSCValue> receive;
    if (setup && jsc_value_is_function(setup.get()))
        receive = glib::Ref<JSCValue>::adopt(
            jsc_value_function_call(setup.get(), JSC_TYPE_VALUE, post.get(), G_TYPE_NONE));
    if (JSCException* exception = jsc_context_get_exception(context)) {
        g_warning("the bridge could not start in %s: %s", uri, jsc_exception_get_message(exception));
        jsc_context_clear_exception(context);
    }
    if (receive && jsc_value_is_function(receive.get())) {
        channel->receive = std::move(receive);
        state.make_current(std::move(channel));
    }
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
    // Only the page's own world: no other world gets anything.
    if (world != webkit_script_world_get_default()) return;
    PageState* state = state_of(page);
    if (!state) return;
    const bool main_frame = webkit_frame_is_main_frame(frame);
    // A new document in the main frame: it is the current one from now on.
    if (main_frame) state->make_current(nullptr);
    const char* uri = webkit_frame_get_uri(frame);
    if (!uri || !is_local_document(uri)) return;

    if (main_frame) ZELK_TIMELINE_MARK("web process: document's scripts start");
    auto context = glib::Ref<JSCContext>::adopt(webkit_frame_get_js_context_for_script_world(frame, world));
    install_cookies(context.get(), page, uri);
    // The bridge: the main frame's document only, no iframe.
    if (main_frame) install_bridge(context.get(), page, *state, uri);
    if (main_frame) ZELK_TIMELINE_MARK("web process: document.cookie and bridge ready");
}

// Later answers and native events from the host, for the current document.
gboolean on_page_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
    const char* name = webkit_user_message_get_name(message);
    const bool answer = g_strcmp0(name, kAnswerMessage) == 0;
    if (!answer && g_strcmp0(name, kEventMessage) != 0) return FALSE;
    PageState* state = state_of(page);
    if (state && state->current) {
        if (glib::Bytes text = bytes_of(message))
            deliver(state->current->receive.get(), answer ? "answer" : "event", text.get());
    }
    return TRUE;
}

// A request about to be sent; `redirected` is set when the engine is about
// to follow a redirect to it. True cancels the load.
gboolean on_send_request(WebKitWebPage*, WebKitURIRequest* request, WebKitURIResponse* redirected, gpointer) {
    if (!redirected) return FALSE;
    const char* uri = webkit_uri_request_get_uri(request);
    return redirect(uri ? uri : "") == WebVerdict::refuse;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
    ZELK_TIMELINE_MARK("web process: page created");
    g_object_set_data_full(G_OBJECT(page), kPageKey, new PageState,
                           [](gpointer p) { delete static_cast<PageState*>(p); });
    glib::connect(page, "user-message-received", on_page_message, static_cast<void*>(nullptr));
    glib::connect(page, "send-request", on_send_request, static_cast<void*>(nullptr));
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                               const GVariant* user_data) {
    ZELK_TIMELINE_MARK("web process: extension loaded");
    the_extension = extension;
    // The host's cookies of the store as this process starts.
    auto* data = const_cast<GVariant*>(user_data);
    if (data && g_variant_is_of_type(data, G_VARIANT_TYPE_BYTESTRING)) {
        gsize size = 0;
        const auto* text = static_cast<const char*>(g_variant_get_fixed_array(data, &size, 1));
        if (text) cookie_jar() = CookieJar::from_json(std::string_view(text, size), CookieJar::Clock::now());
    }
    glib::connect(extension, "page-created", on_page_created, static_cast<void*>(nullptr));
    glib::connect(webkit_script_world_get_default(), "window-object-cleared", on_window_object_cleared,
                  static_cast<void*>(nullptr));
}
