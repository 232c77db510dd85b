// The baseline for the host benchmarks: one GTK window holding one web view
// that loads the entry page from the embedded asset store through the same
// "zelkchat" scheme and the same serve_asset() as the host. No tray, no
// bridge, no single-instance guard, no settings: only what any web-view
// window needs. The window mirrors the host's main window (size, no
// decorations, RGBA visual, transparent view) so both paint the same.
//
// Built with ZELK_BARE_ECHO, it also registers a script message handler with
// reply named "echo" in the page's own world that answers each message with
// its argument: the raw round trip the bridge is compared with.
//
// In a build with the start-up timeline it marks the same moments as the
// host where it has them.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/startup_timeline.hpp"
#include "platform/framework/asset_protocol.hpp"

extern const zelk::fw::EmbeddedAssetStore& zelk_embedded_assets();

namespace {

constexpr const char* kScheme = "zelkchat";
constexpr const char* kEntryUrl = "zelkchat://localhost/index.desktop.html";

void serve(WebKitURISchemeRequest* request, gpointer) {
    ZELK_TIMELINE_MARK("store request");
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto asset = zelk::fw::serve_asset(zelk_embedded_assets(), path ? path : "/");
    if (!asset) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    auto* body = new std::vector<std::uint8_t>(std::move(asset->body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

#ifdef ZELK_BARE_EXT
// Messages from the benchmark's web-process extension: answered with their
// own text, like the echo.
gboolean echo_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer) {
    GVariant* params = webkit_user_message_get_parameters(message);
    webkit_user_message_send_reply(message, webkit_user_message_new("bench", params));
    return TRUE;
}
#endif

gboolean echo(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
    webkit_script_message_reply_return_value(reply, value);
    return TRUE;
}

#ifdef ZELKCHAT_STARTUP_TIMELINE
// As the host marks it: the first draw of the web view after the page committed.
void mark_first_paint(GtkWidget* view) {
    static bool committed = false;
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                         if (event != WEBKIT_LOAD_COMMITTED || committed) return;
                         committed = true;
                         ZELK_TIMELINE_MARK("page committed");
                     }),
                     nullptr);
    g_signal_connect_after(view, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer) -> gboolean {
                               static bool painted = false;
                               if (committed && !painted) {
                                   painted = true;
                                   ZELK_TIMELINE_MARK("first paint");
                               }
                               return FALSE;
                           }),
                           nullptr);
}
#endif

}  // namespace

int main(int argc, char** argv) {
#ifdef ZELK_BARE_ECHO
    constexpr bool with_echo = true;
#else
    constexpr bool with_echo = false;
#endif
    ZELK_TIMELINE_MARK("main");
    gtk_init(&argc, &argv);
    ZELK_TIMELINE_MARK("GTK initialised");
#ifdef ZELK_BARE_EXT
    webkit_web_context_set_web_extensions_directory(webkit_web_context_get_default(), ZELK_BARE_EXT);
#endif

    WebKitWebContext* web = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(web, kScheme, serve, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    ZELK_TIMELINE_MARK("web context and extension");

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "bare");
    gtk_window_set_default_size(GTK_WINDOW(window), 1180, 760);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window)))
        gtk_widget_set_visual(window, visual);
    gtk_widget_set_app_paintable(window, TRUE);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    ZELK_TIMELINE_MARK("window created");

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    if (with_echo) {
        webkit_user_content_manager_register_script_message_handler_with_reply(content, "echo", nullptr);
        g_signal_connect(content, "script-message-with-reply-received::echo", G_CALLBACK(echo), nullptr);
    }
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
#ifdef ZELK_BARE_EXT
    g_signal_connect(view, "user-message-received", G_CALLBACK(echo_user_message), nullptr);
#endif
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &clear);
    if (std::getenv("ZELK_BENCH_CONSOLE"))  // page console messages on stdout, for a page that does not report
        webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                                    TRUE);
    gtk_container_add(GTK_CONTAINER(window), view);
#ifdef ZELKCHAT_STARTUP_TIMELINE
    mark_first_paint(view);
#endif
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), kEntryUrl);
    ZELK_TIMELINE_MARK("page load started");
    gtk_widget_show_all(window);
    ZELK_TIMELINE_MARK("window shown");
    gtk_main();
    return 0;
}
