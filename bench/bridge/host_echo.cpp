// The host for the bridge benchmark: the product's host, with a raw script
// message echo beside the bridge in every web view it makes, so that one
// page can time both in turns. The echo is a script message handler with
// reply named "echo" in the page's own world that answers each message with
// its argument, as bare_webview_echo's does. Only this benchmark program
// carries it.
#include <webkit2/webkit2.h>

#include "lib/host.hpp"

namespace {

constexpr const char* kEchoKey = "zelk-bench-echo";

gboolean echo(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
    webkit_script_message_reply_return_value(reply, value);
    return TRUE;
}

// The first load event of a web view comes before its page's scripts run:
// the echo is registered then, once a view.
gboolean on_load_changed(GSignalInvocationHint*, guint, const GValue* params, gpointer) {
    auto* view = WEBKIT_WEB_VIEW(g_value_get_object(&params[0]));
    if (g_object_get_data(G_OBJECT(view), kEchoKey)) return TRUE;
    g_object_set_data(G_OBJECT(view), kEchoKey, GINT_TO_POINTER(1));
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "echo", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::echo", G_CALLBACK(echo), nullptr);
    return TRUE;  // stay installed for later views
}

}  // namespace

int main() {
    g_type_class_ref(WEBKIT_TYPE_WEB_VIEW);  // kept: the hook needs the class's signal
    g_signal_add_emission_hook(g_signal_lookup("load-changed", WEBKIT_TYPE_WEB_VIEW), 0, on_load_changed, nullptr,
                               nullptr);
    zelk::host::run();
}
