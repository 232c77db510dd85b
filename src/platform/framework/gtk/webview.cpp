// The web view of a window: pages from the embedded asset store through the
// "zelkchat" URI scheme, what the view may do on its own (navigations, new
// windows, downloads, file drops), the bridge's message plumbing, and the
// store documents' cookies. The command bridge is a channel of user
// messages that the host's web-process extension (web_extension.cpp) gives
// only to the page's world of top-level documents of that scheme: the
// engine, not page script, decides who may call native code, and the host
// checks again which view and document a message comes from.
//
// The engine's data (local storage, IndexedDB, the web's cookies) and its
// cache live under the application's identifier:
// $XDG_DATA_HOME/<identifier>/webview and $XDG_CACHE_HOME/<identifier>/webview.
#include "common/startup_timeline.hpp"
#include "platform/framework/asset_protocol.hpp"
#include "platform/framework/bridge_channel.hpp"
#include "platform/framework/gtk/gtk_app.hpp"
#include "platform/framework/json_text.hpp"
#include "platform/framework/web_policy.hpp"
#include "platform/os/os.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace zelk::fw::gtk {

namespace {

// Every answer of the store: only store documents may frame its documents.
constexpr const char* kFramePolicy = "frame-ancestors 'self'";
constexpr std::size_t kMaxCookieFile = 4 << 20;

// Answers a scheme request with `bytes` and the given status.
void finish_request(WebKitURISchemeRequest* request, glib::Bytes bytes, int status, const char* reason,
                    const char* content_type) {
    auto stream = glib::Ref<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
    auto response = glib::Ref<WebKitURISchemeResponse>::adopt(
        webkit_uri_scheme_response_new(stream.get(), gint64(g_bytes_get_size(bytes.get()))));
    webkit_uri_scheme_response_set_status(response.get(), status, reason);
    webkit_uri_scheme_response_set_content_type(response.get(), content_type);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", kFramePolicy);
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers over
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// A message whose parameters are `text` as a byte string.
WebKitUserMessage* bytes_message(const char* name, std::string_view text) {
    glib::Bytes bytes(g_bytes_new(text.data(), text.size()));
    return webkit_user_message_new(name, g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, bytes.get(), TRUE));
}

// Sends `text` into the web process of `view`, for its current document.
void send_to_page(WebKitWebView* view, const char* name, std::string_view text) {
    webkit_web_view_send_message_to_page(view, bytes_message(name, text), nullptr, nullptr, nullptr);
}

// A message's byte-string parameters, NUL included.
std::string text_of(WebKitUserMessage* message) {
    GVariant* params = webkit_user_message_get_parameters(message);
    if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE_BYTESTRING)) return {};
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_variant_get_fixed_array(params, &size, 1));
    return data ? std::string(data, size) : std::string();
}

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
    glib::Text disposition;
    if (!soup_message_headers_get_content_disposition(headers, disposition.out(), nullptr)) return false;
    return g_ascii_strcasecmp(disposition.get(), "attachment") == 0;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, GtkApp*) {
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

// window.open: a web address goes to the browser, as a target=_blank link
// does; the view never opens a window of its own.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, GtkApp*) {
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri && new_window(uri) == WebVerdict::open_externally) (void)os::open_url(uri);
    return nullptr;
}

// A main-frame load that fails (before a response, or on a certificate)
// leaves the current document in place instead of the engine's error page.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, GtkApp*) {
    if (error && !g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) &&
        !g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
        g_message("the page stays: loading %s failed: %s", uri ? uri : "", error->message);
    return TRUE;
}

gboolean on_load_failed_tls(WebKitWebView*, gchar* uri, GTlsCertificate*, GTlsCertificateFlags, GtkApp*) {
    g_message("the page stays: %s has a certificate that is not trusted", uri ? uri : "");
    return TRUE;
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, GtkApp* app) {
    if (reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API) app->web_process_ended(view);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, GtkApp* app) {
    if (event != WEBKIT_LOAD_COMMITTED) return;
    // What the policy could not stop (the engine commits some failed
    // redirects as they stand) does not stay: the window goes back to the
    // store's page it came from, or to its start page.
    const char* uri = webkit_web_view_get_uri(view);
    if (!uri || !is_local_document(uri)) {
        g_message("a document from %s replaced the page; going back", uri ? uri : "nowhere");
        if (webkit_web_view_can_go_back(view)) {
            webkit_web_view_go_back(view);
        } else if (GtkWindowRec* w = app->window_of_view(view)) {
            webkit_web_view_load_uri(view, w->start_url.c_str());
        }
    }
    for (const std::string& label : app->window_labels()) {
        auto* rec = app->window_rec(label);
        if (rec && rec->view == view) app->bridge().listeners().reset(label);  // a new document listens to nothing yet
    }
}

gboolean on_user_message_signal(WebKitWebView* view, WebKitUserMessage* message, GtkApp* app) {
    return app->on_user_message(view, message);
}

// Only desktop_download_file writes into Downloads: whatever the engine
// starts by itself is cancelled before it has a destination.
void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) { webkit_download_cancel(download); }

void on_initialize_web_extensions(WebKitWebContext* web, GtkApp* app);

// <base>/<identifier>/webview, made for the user only.
std::string engine_folder(const char* base, const std::string& identifier) {
    glib::Text path(g_build_filename(base, identifier.c_str(), "webview", nullptr));
    g_mkdir_with_parents(path.get(), 0700);
    return path.get();
}

}  // namespace

// ---- the web context: the asset scheme, no downloads of its own ----------------------

Status GtkApp::prepare_web_context() {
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

    const std::string data = engine_folder(g_get_user_data_dir(), context_.identifier);
    const std::string cache = engine_folder(g_get_user_cache_dir(), context_.identifier);
    auto manager = glib::Ref<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr));
    web_context_ = glib::Ref<WebKitWebContext>::adopt(webkit_web_context_new_with_website_data_manager(manager.get()));
    WebKitWebContext* web = web_context_.get();
    // The web's cookies are kept between runs like the rest of the engine's data.
    const std::string web_cookies = data + "/cookies.sqlite";
    webkit_cookie_manager_set_persistent_storage(webkit_web_context_get_cookie_manager(web), web_cookies.c_str(),
                                                 WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);

    // The store's own cookies, which the engine does not keep.
    store_cookie_file_ = data + "/store-cookies.json";
    if (std::ifstream in{store_cookie_file_, std::ios::binary}) {
        std::string text(kMaxCookieFile + 1, '\0');
        in.read(text.data(), std::streamsize(text.size()));
        text.resize(std::size_t(in.gcount()));
        if (text.size() <= kMaxCookieFile) {
            store_cookies_ = CookieJar::from_json(text, CookieJar::Clock::now());
            saved_store_cookies_ = text;
        } else {
            g_warning("%s is too large to be the store's cookies; it is left alone", store_cookie_file_.c_str());
        }
    }

    glib::connect(web, "initialize-web-extensions", on_initialize_web_extensions, this);
    webkit_web_context_register_uri_scheme(
        web, kScheme.data(),
        [](WebKitURISchemeRequest* request, gpointer self) { static_cast<GtkApp*>(self)->serve_scheme(request); }, this,
        nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme.data());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme.data());
    // Only documents of the store may show the store's documents: a web
    // document cannot frame one, which would be of the top window's origin
    // and so reach its bridge. (The engine does not apply frame-ancestors to
    // this scheme's answers, which say the same.)
    webkit_security_manager_register_uri_scheme_as_display_isolated(security, kScheme.data());
    glib::connect(web, "download-started", on_download_started, static_cast<void*>(nullptr));
    return {};
}

namespace {

void on_initialize_web_extensions(WebKitWebContext* web, GtkApp* app) {
    ZELK_TIMELINE_MARK("web process launching");
    webkit_web_context_set_web_extensions_directory(web, app->web_extension_dir().c_str());
    webkit_web_context_set_web_extensions_initialization_user_data(web, app->web_process_data());
}

}  // namespace

GVariant* GtkApp::web_process_data() const {
    const std::string text = store_cookies_.to_json(true);
    glib::Bytes bytes(g_bytes_new(text.data(), text.size()));
    return g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, bytes.get(), TRUE);
}

void GtkApp::serve_scheme(WebKitURISchemeRequest* request) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    ZELK_TIMELINE_MARK("store request");
    auto asset = serve_asset(context_.assets, path ? path : "/");
    if (!asset) {
        static const char body[] = "not found";
        finish_request(request, glib::Bytes(g_bytes_new_static(body, sizeof body - 1)), 404, "Not Found",
                       "text/plain");
        return;
    }
    auto* body = new std::vector<std::uint8_t>(std::move(asset->body));
    glib::Bytes bytes(g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, body));
    finish_request(request, std::move(bytes), 200, "OK", asset->content_type.c_str());
}

// ---- the web view ------------------------------------------------------------------

void GtkApp::create_web_view(GtkWindowRec& rec, const WindowSettings& settings) {
    // The bridge's requests arrive as user messages from the web process,
    // whose extension gives the channel to local top-level documents only.
    GtkWidget* view = webkit_web_view_new_with_context(web_context_.get());
    rec.view = WEBKIT_WEB_VIEW(view);
    ZELK_TIMELINE_MARK("web view created");
    glib::connect(view, "user-message-received", on_user_message_signal, this);
    glib::connect(view, "load-changed", on_load_changed, this);
    glib::connect(view, "decide-policy", on_decide_policy, this);
    glib::connect(view, "create", on_create, this);
    glib::connect(view, "load-failed", on_load_failed, this);
    glib::connect(view, "load-failed-with-tls-errors", on_load_failed_tls, this);
    glib::connect(view, "web-process-terminated", on_web_process_terminated, this);
    if (settings.transparent) {
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(rec.view, &clear);
    }
    WebKitSettings* ws = webkit_web_view_get_settings(rec.view);
    webkit_settings_set_enable_developer_extras(ws, std::getenv("ZELKCHAT_DEVTOOLS") != nullptr);
    // Going back loads the page afresh, with a bridge that knows its listeners.
    webkit_settings_set_enable_page_cache(ws, FALSE);
}

void GtkApp::load_start_page(GtkWindowRec& w, const WindowSettings& settings) {
    w.start_url = std::string(kOrigin) + settings.url;
    webkit_web_view_load_uri(w.view, w.start_url.c_str());
}

void GtkApp::web_process_ended(WebKitWebView* view) {
    GtkWindowRec* w = window_of_view(view);
    if (!w) return;
    bridge_.listeners().reset(w->label());
    if (w->reloads.take(ReloadBudget::Clock::now())) {
        g_warning("the web process of window %s ended; loading its page again", w->label().c_str());
        w->showing_error = false;
        webkit_web_view_load_uri(view, w->start_url.c_str());
        return;
    }
    if (w->showing_error) return;
    g_warning("the web process of window %s ended again within a minute; showing an error text",
              w->label().c_str());
    w->showing_error = true;
    const std::string text = context_.product_name + " 的页面进程多次意外结束，请重新启动 " + context_.product_name +
                             "。\n\nThe page of " + context_.product_name +
                             " stopped working several times. Please start " + context_.product_name + " again.\n";
    glib::Bytes bytes(g_bytes_new(text.data(), text.size()));
    webkit_web_view_load_bytes(view, bytes.get(), "text/plain", "UTF-8", std::string(kOrigin).c_str());
}

GtkWindowRec* GtkApp::window_of_view(WebKitWebView* view) {
    for (auto& [label, w] : windows_)
        if (w->view == view) return w.get();
    return nullptr;
}

// ---- events into the page ----------------------------------------------------------

Status GtkApp::emit(std::string_view event, const Json& payload) {
    auto text = event_text(event, payload);
    if (!text) return std::unexpected(text.error());
    // Sent without waiting for the main thread. Work posted from one thread
    // runs in the order it was posted, so a worker's events keep their order
    // and come before the answer it settles after them.
    post_to_main([this, name = std::string(event), text = std::move(*text)] {
        for (auto& [label, w] : windows_) deliver_event(*w, name, text);
    });
    return {};
}

Status GtkApp::emit_to(std::string_view target, std::string_view event, const Json& payload) {
    auto text = event_text(event, payload);
    if (!text) return std::unexpected(text.error());
    if (GtkWindowRec* w = window_rec(target)) deliver_event(*w, event, *text);
    return {};
}

void GtkApp::deliver_event(GtkWindowRec& w, std::string_view event, const std::string& event_text) {
    if (!bridge_.listeners().listens(w.label(), event)) return;
    // The extension hands it to the bridge of a local top-level document only.
    send_to_page(w.view, kEventMessage, event_text);
}

// ---- requests from the page --------------------------------------------------------

bool GtkApp::on_user_message(WebKitWebView* view, WebKitUserMessage* message) {
    const char* name = webkit_user_message_get_name(message);
    const bool request = g_strcmp0(name, kRequestMessage) == 0;
    if (!request && g_strcmp0(name, kCookieMessage) != 0) return false;
    // As bytes with their length: a NUL in the batch does not cut it short.
    const std::string batch = text_of(message);

    // What the engine tells us about the caller: the web view's window and
    // the document it shows. The channel exists only in local documents; the
    // address check guards a navigation that is under way.
    GtkWindowRec* w = window_of_view(view);
    const char* uri = webkit_web_view_get_uri(view);
    const bool local = uri && is_local_document(uri);
    if (!request) {
        if (w && local) set_store_cookie(batch);
        return true;
    }
    const Caller caller{w ? w->label() : "", w ? w->label() : "", local};

    // Answers that come after the reply follow as messages to the page.
    auto view_ref = std::make_shared<glib::Ref<WebKitWebView>>(glib::Ref<WebKitWebView>::borrow(view));
    const std::string answers = bridge_.handle_batch(
        batch, caller, [view_ref](std::string entry) { send_to_page(view_ref->get(), kAnswerMessage, entry); });
    webkit_user_message_send_reply(message, bytes_message(kRequestMessage, answers));
    return true;
}

// ---- the store's cookies -----------------------------------------------------------

void GtkApp::set_store_cookie(std::string_view message) {
    const std::size_t split = message.find('\n');
    if (split == std::string_view::npos) return;
    if (store_cookies_.set_from_script(message.substr(split + 1), message.substr(0, split), CookieJar::Clock::now()))
        save_store_cookies();
}

void GtkApp::save_store_cookies() {
    if (store_cookie_file_.empty()) return;
    std::string text = store_cookies_.to_json(false);
    if (text == saved_store_cookies_) return;
    // A whole new file moved over the old one: a crash leaves one or the other.
    const std::filesystem::path target(store_cookie_file_);
    std::filesystem::path temp = target;
    temp += ".new";
    if (const Status written = os::write_file_replacing(target, temp, text); !written) {
        g_warning("cannot keep the store's cookies in %s: %s", store_cookie_file_.c_str(), written.error().c_str());
        return;
    }
    saved_store_cookies_ = std::move(text);
}

}  // namespace zelk::fw::gtk
