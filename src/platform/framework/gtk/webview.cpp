// The web view of a window: pages from the embedded asset store through the
// "zelkchat" URI scheme, what the view may do on its own (navigations, new
// windows, downloads, file drops), and the bridge's message plumbing. The
// command bridge is a channel of user messages that the host's web-process
// extension (web_extension.cpp) gives only to the page's world of top-level
// documents of that scheme: the engine, not page script, decides who may call
// native code, and the host checks again which view and document a message
// comes from.
#include "platform/framework/asset_protocol.hpp"
#include "platform/framework/bridge_channel.hpp"
#include "platform/framework/gtk/gtk_app.hpp"
#include "platform/framework/web_policy.hpp"
#include "platform/os/os.hpp"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace zelk::fw::gtk {

namespace {

// Answers a scheme request with `bytes` (taken over) and the given status.
void finish_request(WebKitURISchemeRequest* request, GBytes* bytes, int status, const char* reason,
                    const char* content_type) {
    GBytesRef owned(bytes);
    GRef<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
    GRef<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), gint64(g_bytes_get_size(bytes))));
    webkit_uri_scheme_response_set_status(response.get(), status, reason);
    webkit_uri_scheme_response_set_content_type(response.get(), content_type);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// A message whose parameters are `text` as a byte string.
WebKitUserMessage* bytes_message(const char* name, std::string_view text) {
    GBytesRef bytes(g_bytes_new(text.data(), text.size()));
    return webkit_user_message_new(name, g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, bytes.get(), TRUE));
}

// Sends `text` into the web process of `view`, for its current document.
void send_to_page(WebKitWebView* view, const char* name, std::string_view text) {
    webkit_web_view_send_message_to_page(view, bytes_message(name, text), nullptr, nullptr, nullptr);
}

gboolean on_user_message_signal(WebKitWebView* view, WebKitUserMessage* message, gpointer self);

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);

// ---- what the web view may do on its own -----------------------------------------

// Carries out a verdict on a decision; true when it decided.
bool carry_out(WebKitPolicyDecision* decision, WebVerdict verdict, const char* uri) {
    switch (verdict) {
        case WebVerdict::allow: return false;  // the engine's own handling: it goes ahead
        case WebVerdict::open_externally:
            (void)os::open_url(uri);  // as open_external_url opens links
            [[fallthrough]];
        case WebVerdict::refuse: webkit_policy_decision_ignore(decision); return true;
    }
    return false;
}

bool is_attachment(WebKitURIResponse* response) {
    SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
    if (!headers) return false;
    char* disposition = nullptr;
    if (!soup_message_headers_get_content_disposition(headers, &disposition, nullptr)) return false;
    GOwnedText owned(disposition);
    return g_ascii_strcasecmp(disposition, "attachment") == 0;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
            WebKitNavigationAction* action =
                webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            if (!uri) uri = "";
            // The engine does not say here which frame navigates; a top-level
            // document from elsewhere is refused at its response below.
            const WebVerdict verdict =
                type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ? new_window(uri) : any_navigation(uri);
            return carry_out(decision, verdict, uri);
        }
        case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
            auto* r = WEBKIT_RESPONSE_POLICY_DECISION(decision);
            const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(r));
            if (!uri) uri = "";
            if (webkit_response_policy_decision_is_main_frame_main_resource(r)) {
                if (const WebVerdict verdict = main_frame_navigation(uri); verdict != WebVerdict::allow)
                    return carry_out(decision, verdict, uri);
            }
            const WebVerdict verdict = response(is_attachment(webkit_response_policy_decision_get_response(r)),
                                                webkit_response_policy_decision_is_mime_type_supported(r));
            return carry_out(decision, verdict, uri);
        }
        default: return FALSE;
    }
}

// Only desktop_download_file writes into Downloads: whatever the engine
// starts by itself is cancelled before it has a destination.
void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) { webkit_download_cancel(download); }

}  // namespace

// ---- the web context: the asset scheme, no downloads of its own ----------------------

Status GtkApp::prepare_web_context() {
    WebKitWebContext* web = webkit_web_context_get_default();
    // The bridge's web-process extension, from the executable's own location:
    // without it no page could reach native code, so the host does not start.
    auto exe = os::current_exe();
    if (!exe) return std::unexpected("cannot find the executable's own folder: " + exe.error());
    std::string looked;
    for (const std::filesystem::path& folder : web_extension_folders(exe->parent_path())) {
        std::error_code ec;
        if (std::filesystem::is_regular_file(folder / kWebExtensionFile, ec)) {
            web_extension_dir_ = folder.string();
            break;
        }
        looked += (looked.empty() ? "" : ", ") + folder.string();
    }
    if (web_extension_dir_.empty())
        return std::unexpected("the bridge's web-process extension " + std::string(kWebExtensionFile) +
                               " is missing (looked in " + looked + ")");
    g_signal_connect(web, "initialize-web-extensions", to_callback(+[](WebKitWebContext* web, gpointer self) {
                         webkit_web_context_set_web_extensions_directory(
                             web, static_cast<GtkApp*>(self)->web_extension_dir_.c_str());
                     }),
                     this);

    webkit_web_context_register_uri_scheme(
        web, kScheme,
        [](WebKitURISchemeRequest* request, gpointer self) { static_cast<GtkApp*>(self)->serve_scheme(request); }, this,
        nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    g_signal_connect(web, "download-started", to_callback(on_download_started), nullptr);
    return {};
}

void GtkApp::serve_scheme(WebKitURISchemeRequest* request) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto asset = serve_asset(context_.assets, path ? path : "/");
    if (!asset) {
        static const char body[] = "not found";
        finish_request(request, g_bytes_new_static(body, sizeof body - 1), 404, "Not Found", "text/plain");
        return;
    }
    auto* body = new std::vector<std::uint8_t>(std::move(asset->body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, body);
    finish_request(request, bytes, 200, "OK", asset->content_type.c_str());
}

// ---- the web view ------------------------------------------------------------------

void GtkApp::create_web_view(GtkWindowRec& rec, const WindowSettings& settings) {
    // The bridge's requests arrive as user messages from the web process,
    // whose extension gives the channel to local top-level documents only.
    GtkWidget* view = webkit_web_view_new();
    rec.view = WEBKIT_WEB_VIEW(view);
    g_signal_connect(view, "user-message-received", to_callback(on_user_message_signal), this);
    g_signal_connect(view, "load-changed", to_callback(on_load_changed), this);
    g_signal_connect(view, "decide-policy", to_callback(on_decide_policy), this);
    if (settings.transparent) {
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(rec.view, &clear);
    }
    WebKitSettings* ws = webkit_web_view_get_settings(rec.view);
    webkit_settings_set_enable_developer_extras(ws, std::getenv("ZELKCHAT_DEVTOOLS") != nullptr);
    gtk_container_add(GTK_CONTAINER(rec.window), view);
}

void GtkApp::load_start_page(GtkWindowRec& w, const WindowSettings& settings) {
    const std::string url = std::string(kOrigin) + settings.url;
    webkit_web_view_load_uri(w.view, url.c_str());
}

GtkWindowRec* GtkApp::window_of_view(WebKitWebView* view) {
    for (auto& [label, w] : windows_)
        if (w->view == view) return w.get();
    return nullptr;
}

namespace {

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
    if (event != WEBKIT_LOAD_COMMITTED) return;
    auto& app = *static_cast<GtkApp*>(self);
    for (const std::string& label : app.window_labels()) {
        auto* rec = app.window_rec(label);
        if (rec && rec->view == view) app.bridge().listeners().reset(label);  // a new document listens to nothing yet
    }
}

gboolean on_user_message_signal(WebKitWebView* view, WebKitUserMessage* message, gpointer self) {
    return static_cast<GtkApp*>(self)->on_user_message(view, message);
}

}  // namespace

// ---- events into the page ----------------------------------------------------------

Status GtkApp::emit(std::string_view event, const Json& payload) {
    std::string text;
    try {
        text = Json{{"event", event}, {"payload", payload}}.dump();
    } catch (const std::exception& e) {
        return std::unexpected(std::string("cannot serialise the event payload: ") + e.what());
    }
    return on_main([&]() -> Status {
        for (auto& [label, w] : windows_) deliver_event(*w, event, text);
        return {};
    });
}

Status GtkApp::emit_to(std::string_view target, std::string_view event, const Json& payload) {
    std::string text = Json{{"event", event}, {"payload", payload}}.dump();
    if (GtkWindowRec* w = window_rec(target)) deliver_event(*w, event, text);
    return {};
}

void GtkApp::deliver_event(GtkWindowRec& w, std::string_view event, const std::string& event_text) {
    if (!bridge_.listeners().listens(w.label(), event)) return;
    // The extension hands it to the bridge of a local top-level document only.
    send_to_page(w.view, kEventMessage, event_text);
}

// ---- requests from the page --------------------------------------------------------

bool GtkApp::on_user_message(WebKitWebView* view, WebKitUserMessage* message) {
    if (g_strcmp0(webkit_user_message_get_name(message), kRequestMessage) != 0) return false;
    // As bytes with their length: a NUL in the batch does not cut it short.
    GVariant* params = webkit_user_message_get_parameters(message);
    std::string batch;
    if (params && g_variant_is_of_type(params, G_VARIANT_TYPE_BYTESTRING)) {
        gsize size = 0;
        const auto* data = static_cast<const char*>(g_variant_get_fixed_array(params, &size, 1));
        if (data) batch.assign(data, size);
    }

    // What the engine tells us about the caller: the web view's window and
    // the document it shows. The channel exists only in local documents; the
    // address check guards a navigation that is under way.
    GtkWindowRec* w = window_of_view(view);
    const char* uri = webkit_web_view_get_uri(view);
    const Caller caller{w ? w->label() : "", w ? w->label() : "", uri && is_local_document(uri)};

    // Answers that come after the reply follow as messages to the page.
    auto view_ref = std::make_shared<GRef<WebKitWebView>>(GRef<WebKitWebView>::borrow(view));
    const std::string answers = bridge_.handle_batch(
        batch, caller, [view_ref](std::string entry) { send_to_page(view_ref->get(), kAnswerMessage, entry); });
    webkit_user_message_send_reply(message, bytes_message(kRequestMessage, answers));
    return true;
}

}  // namespace zelk::fw::gtk
