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
// Runs on the web process's main thread, as every signal here is emitted.
#include <webkit2/webkit-web-extension.h>

#include <memory>
#include <string_view>

#include "platform/framework/bridge_channel.hpp"
#include "platform/framework/web_policy.hpp"

namespace zelk::fw::gtk {
extern const std::string_view kBridgeScript;
}

namespace {

using namespace zelk::fw;

constexpr const char* kPageKey = "zelkchat-bridge-channel";

// The bridge of one document: its page, and while it is the page's current
// document, the bridge script's receive(kind, text, detail) for the host's
// later answers and events. Only the current document's receive is held (it
// keeps its document's script alive); a document shown again from the
// back-forward cache becomes current again with its next request.
struct Channel {
    WebKitWebPage* page = nullptr;  // weak: null once the page is gone
    JSCValue* receive = nullptr;    // owned, while current

    explicit Channel(WebKitWebPage* p) : page(p) {
        g_object_add_weak_pointer(G_OBJECT(page), reinterpret_cast<gpointer*>(&page));
    }
    ~Channel() {
        if (page) g_object_remove_weak_pointer(G_OBJECT(page), reinterpret_cast<gpointer*>(&page));
        release();
    }
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;
    void release() {
        if (receive) g_object_unref(receive);
        receive = nullptr;
    }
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
    JSCValue* value = jsc_value_new_string_from_bytes(context, text);
    JSCValue* result = detail
                           ? jsc_value_function_call(receive, G_TYPE_STRING, kind, JSC_TYPE_VALUE, value, G_TYPE_STRING,
                                                     detail, G_TYPE_NONE)
                           : jsc_value_function_call(receive, G_TYPE_STRING, kind, JSC_TYPE_VALUE, value, G_TYPE_NONE);
    if (result) g_object_unref(result);
    g_object_unref(value);
    jsc_context_clear_exception(context);
}

GBytes* bytes_of(WebKitUserMessage* message) {
    GVariant* params = message ? webkit_user_message_get_parameters(message) : nullptr;
    if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE_BYTESTRING)) return nullptr;
    return g_variant_get_data_as_bytes(params);
}

// A batch on its way to the host, and the receive of the document that sent it.
struct PendingBatch {
    GBytes* batch;      // owned
    JSCValue* receive;  // owned
    ~PendingBatch() {
        g_bytes_unref(batch);
        g_object_unref(receive);
    }
};

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<PendingBatch> pending(static_cast<PendingBatch*>(data));
    GError* error = nullptr;
    WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
    if (reply) {
        if (GBytes* answers = bytes_of(reply)) {
            if (g_bytes_get_size(answers) > 0) deliver(pending->receive, "answer", answers);
            g_bytes_unref(answers);
        }
        g_object_unref(reply);
    } else {
        deliver(pending->receive, "failed", pending->batch, error ? error->message : "the host did not answer");
    }
    if (error) g_error_free(error);
}

// post(batch, receive): the native channel, as the bridge script holds it.
void on_post(JSCValue* batch, JSCValue* receive, gpointer data) {
    const ChannelRef& channel = *static_cast<ChannelRef*>(data);
    if (!channel->page || !jsc_value_is_string(batch) || !jsc_value_is_function(receive)) return;
    // The document that asks is the one the page shows.
    if (PageState* state = state_of(channel->page)) {
        state->make_current(channel);
        if (!channel->receive) channel->receive = JSC_VALUE(g_object_ref(receive));
    }
    // As bytes with their length: a NUL in the batch does not cut it short.
    GBytes* bytes = jsc_value_to_string_as_bytes(batch);
    if (!bytes) return;
    WebKitUserMessage* message =
        webkit_user_message_new(kRequestMessage, g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, bytes, TRUE));
    webkit_web_page_send_message_to_view(channel->page, message, nullptr, on_reply,
                                         new PendingBatch{bytes, JSC_VALUE(g_object_ref(receive))});
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
    // Only the page's own world of the main frame: no iframe, no other world.
    if (world != webkit_script_world_get_default() || !webkit_frame_is_main_frame(frame)) return;
    PageState* state = state_of(page);
    if (!state) return;
    // A new document in the main frame: it is the current one from now on.
    state->make_current(nullptr);
    const char* uri = webkit_frame_get_uri(frame);
    if (!uri || !is_local_document(uri)) return;

    auto channel = std::make_shared<Channel>(page);
    JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
    JSCValue* post = jsc_value_new_function(
        context, nullptr, G_CALLBACK(on_post), new ChannelRef(channel),
        [](gpointer p) { delete static_cast<ChannelRef*>(p); }, G_TYPE_NONE, 2, JSC_TYPE_VALUE, JSC_TYPE_VALUE);
    JSCValue* setup =
        jsc_context_evaluate_with_source_uri(context, zelk::fw::gtk::kBridgeScript.data(),
                                             gssize(zelk::fw::gtk::kBridgeScript.size()), "zelkchat-bridge.js", 1);
    JSCValue* receive = nullptr;
    if (setup && jsc_value_is_function(setup))
        receive = jsc_value_function_call(setup, JSC_TYPE_VALUE, post, G_TYPE_NONE);
    if (JSCException* exception = jsc_context_get_exception(context)) {
        g_warning("the bridge could not start in %s: %s", uri, jsc_exception_get_message(exception));
        jsc_context_clear_exception(context);
    }
    if (receive && jsc_value_is_function(receive)) {
        channel->receive = receive;
        receive = nullptr;
        state->make_current(std::move(channel));
    }
    if (receive) g_object_unref(receive);
    if (setup) g_object_unref(setup);
    g_object_unref(post);
    g_object_unref(context);
}

// Later answers and native events from the host, for the current document.
gboolean on_page_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
    const char* name = webkit_user_message_get_name(message);
    const bool answer = g_strcmp0(name, kAnswerMessage) == 0;
    if (!answer && g_strcmp0(name, kEventMessage) != 0) return FALSE;
    PageState* state = state_of(page);
    if (state && state->current) {
        if (GBytes* text = bytes_of(message)) {
            deliver(state->current->receive, answer ? "answer" : "event", text);
            g_bytes_unref(text);
        }
    }
    return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
    g_object_set_data_full(G_OBJECT(page), kPageKey, new PageState,
                           [](gpointer p) { delete static_cast<PageState*>(p); });
    g_signal_connect(page, "user-message-received", G_CALLBACK(on_page_message), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
    g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                     nullptr);
}
