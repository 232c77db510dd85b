// A web-process extension for the bridge benchmark: the other way a page
// could reach native code. In top-level documents of the "zelkchat" scheme
// it gives the page's world a function __benchNative(text, done) that sends
// `text` to the UI process as a user message and calls done(reply) with the
// reply's text. Only measured beside the raw echo, never part of the host.
#include <webkit2/webkit-web-extension.h>

namespace {

struct PendingCall {
    JSCValue* done;  // owned
};

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
    auto* call = static_cast<PendingCall*>(data);
    WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, nullptr);
    const char* text = "";
    GVariant* params = reply ? webkit_user_message_get_parameters(reply) : nullptr;
    if (params && g_variant_is_of_type(params, G_VARIANT_TYPE_STRING)) text = g_variant_get_string(params, nullptr);
    JSCValue* ignored = jsc_value_function_call(call->done, G_TYPE_STRING, text, G_TYPE_NONE);
    if (ignored) g_object_unref(ignored);
    if (reply) g_object_unref(reply);
    g_object_unref(call->done);
    delete call;
}

void send(const char* text, JSCValue* done, gpointer page) {
    auto* call = new PendingCall{JSC_VALUE(g_object_ref(done))};
    WebKitUserMessage* message = webkit_user_message_new("bench", g_variant_new_string(text ? text : ""));
    webkit_web_page_send_message_to_view(WEBKIT_WEB_PAGE(page), message, nullptr, on_reply, call);
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
    if (world != webkit_script_world_get_default() || !webkit_frame_is_main_frame(frame)) return;
    const char* uri = webkit_frame_get_uri(frame);
    if (!uri || !g_str_has_prefix(uri, "zelkchat://")) return;
    JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
    JSCValue* fn = jsc_value_new_function(context, "__benchNative", G_CALLBACK(send), page, nullptr, G_TYPE_NONE, 2,
                                          G_TYPE_STRING, JSC_TYPE_VALUE);
    JSCValue* global = jsc_context_get_global_object(context);
    jsc_value_object_set_property(global, "__benchNative", fn);
    g_object_unref(global);
    g_object_unref(fn);
    g_object_unref(context);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension*) {
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                     nullptr);
}
