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
// Built with ZELK_BARE_RELAY, it injects the host's bridge and relay scripts
// the way the host does and answers every request at once with a constant
// success, without reading it: the bridge's page and relay cost alone, apart
// from the host's handling of the request. Its relay world also answers
// "bench:loopback" requests itself, without native code, times raw round
// trips from that world on request, and the page's world has the raw echo
// too, so one page can compare all three.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/framework/asset_protocol.hpp"

extern const zelk::fw::EmbeddedAssetStore& zelk_embedded_assets();

#if defined(ZELK_BARE_RELAY) || defined(ZELK_BARE_WORLD)
namespace zelk::fw::gtk {
extern const std::string_view kBridgeScript;
extern const std::string_view kRelayScript;
}  // namespace zelk::fw::gtk
#endif

namespace {

constexpr const char* kScheme = "zelkchat";
constexpr const char* kEntryUrl = "zelkchat://localhost/index.desktop.html";

void serve(WebKitURISchemeRequest* request, gpointer) {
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

#if defined(ZELK_BARE_RELAY) || defined(ZELK_BARE_WORLD)
gboolean answer_constant(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
    // Every request of the batch ("id\nname\nargs", joined by U+0001) gets
    // the same answer.
    char* raw = jsc_value_to_string(value);
    std::string batch = raw ? raw : "", answers;
    g_free(raw);
    for (std::size_t pos = 0; pos <= batch.size();) {
        std::size_t end = batch.find('\x01', pos);
        if (end == std::string::npos) end = batch.size();
        std::size_t nl = batch.find('\n', pos);
        if (nl != std::string::npos && nl < end) {
            if (!answers.empty()) answers += '\x01';
            answers.append(batch, pos, nl - pos).append("\n1\n\"2.0.10\"");
        }
        pos = end + 1;
    }
    JSCValue* result = jsc_value_new_string(jsc_value_get_context(value), answers.c_str());
    webkit_script_message_reply_return_value(reply, result);
    g_object_unref(result);
    return TRUE;
}

// Ahead of the relay in its world: batches of "bench:loopback" requests are
// answered there at once, so the page can time the bridge's scripts and both
// world crossings without any native round trip.
constexpr const char* kLoopbackScript = R"js(
document.addEventListener('__zelkchat_ipc_request', (event) => {
  const batch = event.detail;
  if (typeof batch !== 'string' || batch.indexOf('\nbench:loopback\n') < 0) return;
  event.stopImmediatePropagation();
  const answers = batch.split('\u0001').map((entry) => entry.slice(0, entry.indexOf('\n')) + '\n1\n0');
  document.dispatchEvent(new CustomEvent('__zelkchat_ipc_response', { detail: answers.join('\u0001') }));
});
// One world crossing each way around a raw round trip, with and without
// text in the events.
document.addEventListener('__bench_hop', (event) => {
  window.webkit.messageHandlers.zelkchat.postMessage(event.detail).then((reply) =>
    document.dispatchEvent(new CustomEvent('__bench_hop_answer', { detail: reply })));
});
document.addEventListener('__bench_bare_hop', () => {
  window.webkit.messageHandlers.zelkchat.postMessage('1\nplugin:app|version\n{}').then(() =>
    document.dispatchEvent(new Event('__bench_bare_hop_answer')));
});
// Raw sequential round trips from this world to the native handler, timed
// here and reported back to the page.
document.addEventListener('__bench_world_echo', async (event) => {
  const handler = window.webkit.messageHandlers.zelkchat;
  const start = performance.now();
  for (let i = 0; i < event.detail; ++i) await handler.postMessage('1\nplugin:app|version\n{}');
  document.dispatchEvent(new CustomEvent('__bench_world_echo_done', { detail: performance.now() - start }));
});
)js";

void add_relay(WebKitUserContentManager* content) {
    const char* allow[] = {"zelkchat://*/*", nullptr};
    WebKitUserScript* loopback = webkit_user_script_new_for_world(kLoopbackScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                                  "zelkchat-bridge", allow, nullptr);
    webkit_user_content_manager_add_script(content, loopback);
    webkit_user_script_unref(loopback);
    const std::string bridge(zelk::fw::gtk::kBridgeScript), relay(zelk::fw::gtk::kRelayScript);
    WebKitUserScript* page_script = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    WebKitUserScript* relay_script =
        webkit_user_script_new_for_world(relay.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, "zelkchat-bridge", allow, nullptr);
    webkit_user_content_manager_add_script(content, page_script);
    webkit_user_content_manager_add_script(content, relay_script);
    webkit_user_script_unref(page_script);
    webkit_user_script_unref(relay_script);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "zelkchat", "zelkchat-bridge");
    g_signal_connect(content, "script-message-with-reply-received::zelkchat", G_CALLBACK(answer_constant), nullptr);
}
#endif

}  // namespace

int main(int argc, char** argv) {
#ifdef ZELK_BARE_ECHO
    constexpr bool with_echo = true;
#else
    constexpr bool with_echo = false;
#endif
#ifdef ZELK_BARE_RELAY
    constexpr bool with_relay = true;  // with the raw echo too, for comparisons in one page
#else
    constexpr bool with_relay = false;
#endif

    gtk_init(&argc, &argv);
#ifdef ZELK_BARE_EXT
    webkit_web_context_set_web_extensions_directory(webkit_web_context_get_default(), ZELK_BARE_EXT);
#endif

    WebKitWebContext* web = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(web, kScheme, serve, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "bare");
    gtk_window_set_default_size(GTK_WINDOW(window), 1180, 760);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window)))
        gtk_widget_set_visual(window, visual);
    gtk_widget_set_app_paintable(window, TRUE);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    if (with_echo || with_relay) {
        webkit_user_content_manager_register_script_message_handler_with_reply(content, "echo", nullptr);
        g_signal_connect(content, "script-message-with-reply-received::echo", G_CALLBACK(echo), nullptr);
    }
#ifdef ZELK_BARE_RELAY
    add_relay(content);
#endif
#ifdef ZELK_BARE_WORLD
    {
        // The bridge's scripts and handler, which the page leaves unused (the
        // address asks it for the raw echo): what their mere presence costs.
        add_relay(content);
    }
#endif
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
#ifdef ZELK_BARE_EXT
    g_signal_connect(view, "user-message-received", G_CALLBACK(echo_user_message), nullptr);
#endif
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &clear);
    if (std::getenv("ZELK_BENCH_CONSOLE"))  // page console messages on stdout, for a page that does not report
        webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)), TRUE);
    gtk_container_add(GTK_CONTAINER(window), view);
#ifdef ZELK_BARE_WORLD
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), (std::string(kEntryUrl) + "#echo").c_str());
#else
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), kEntryUrl);
#endif
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
