// Desktop notifications through GNotification.
#include "platform/framework/gtk/gtk_app.hpp"

namespace zelk::fw::gtk {

// The title and body are copied into std::string because the C calls need null-terminated strings,
// which a string_view does not promise.
Status GtkApp::notify(std::string_view title, std::string_view body) {
    return on_main([&]() -> Status {
        auto n = glib::Ref<GNotification>::adopt(g_notification_new(std::string(title).c_str()));
        g_notification_set_body(n.get(), std::string(body).c_str());
        // A null id lets GApplication make one up, so each call shows a separate notification that
        // cannot be withdrawn by id.
        g_application_send_notification(G_APPLICATION(gapp_.get()), nullptr, n.get());
        return {};
    });
}

}  // namespace zelk::fw::gtk
