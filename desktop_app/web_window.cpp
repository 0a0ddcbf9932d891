#include "desktop_app/web_window.hpp"

#include <atomic>
#include <utility>

#include "desktop_app/desktop_logger.hpp"

#ifdef TARVOLIN_HAVE_WEBKIT
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#endif

namespace tarvolin::desktop {

namespace {

// "scheme://host[:port]" of a URL, lower-cased scheme and host.
std::string origin_of(const std::string& url) {
    auto scheme_end = url.find("://");
    if (scheme_end == std::string::npos) return {};
    auto rest = url.find_first_of("/?#", scheme_end + 3);
    std::string origin = url.substr(0, rest == std::string::npos ? url.size() : rest);
    for (auto& c : origin) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return origin;
}

// Leaves early when the object already exists or the native handler is missing. Each call posts a
// JSON text: set_startup_enabled(1) sends {"method":"set_startup_enabled","args":[true]}. The
// frozen object and the read-only property keep page scripts from replacing the functions.
constexpr const char* kBridgeScript = R"JS(
(() => {
  if (window.tarvolin || !window.webkit || !window.webkit.messageHandlers.tarvolin) return;
  const call = (method, args) =>
    window.webkit.messageHandlers.tarvolin.postMessage(JSON.stringify({ method, args }));
  Object.defineProperty(window, 'tarvolin', {
    value: Object.freeze({
      request_quit: () => call('request_quit', []),
      get_startup_enabled: () => call('get_startup_enabled', []),
      set_startup_enabled: (enabled) => call('set_startup_enabled', [Boolean(enabled)]),
    }),
  });
})();
)JS";

}  // namespace

bool WebWindow::same_origin(const std::string& url, const std::string& base) {
    auto a = origin_of(url);
    // Without the empty test, two addresses that lack "://" would count as the same origin.
    return !a.empty() && a == origin_of(base);
}

#ifdef TARVOLIN_HAVE_WEBKIT

bool web_view_available() {
    // Runs once and keeps its answer. It also initialises GTK, which must be done before a
    // WebWindow is built.
    static const bool available = [] { return gtk_init_check(nullptr, nullptr) == TRUE; }();
    return available;
}

struct WebWindow::Impl {
    WebWindowOptions options;
    BridgeHandler bridge;
    CloseHandler on_close;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    std::atomic<bool> destroyed{false};
    bool refusal_logged = false;  // GTK main thread only

    // Runs fn on the GTK main thread, keeping this object alive until then.
    void post(std::function<void(Impl&)> fn, const std::shared_ptr<Impl>& self) {
        // The shared pointer keeps Impl alive if the WebWindow goes away before the loop gets to
        // the job.
        struct Job {
            std::shared_ptr<Impl> self;
            std::function<void(Impl&)> fn;
        };
        g_idle_add(+[](gpointer data) -> gboolean {
            // Takes ownership at once, so the job is freed whether or not its function runs or
            // throws.
            std::unique_ptr<Job> job(static_cast<Job*>(data));
            // After the window is gone its pointer is null, so late requests are dropped here.
            if (!job->self->destroyed) job->fn(*job->self);
            return G_SOURCE_REMOVE;
        }, new Job{self, std::move(fn)});
    }

    static void open_externally(const char* uri) {
        GError* error = nullptr;
        if (!g_app_info_launch_default_for_uri(uri, nullptr, &error)) {
            logger()->warn("Could not open {} in the browser: {}", uri, error ? error->message : "unknown error");
            g_clear_error(&error);
        }
    }

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // Other decisions, such as those about a response, are left to WebKit: FALSE means "not
        // handled".
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
            type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
            return FALSE;
        auto* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (uri == nullptr) return FALSE;
        bool own = same_origin(uri, self->options.url);
        // An own link loads in place. An own request for a new window falls through and is
        // dropped, as there is just one window. Foreign addresses of both kinds leave for the
        // browser.
        if (own && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;  // default: allow
        webkit_policy_decision_ignore(decision);
        if (!own) open_externally(uri);
        return TRUE;
    }

    // Whether the shown page's own reply carried the proof: a page of another
    // program on the same address, or a copy cached in an earlier run, does not.
    bool page_is_proven() const {
        // Judged anew for each message, because the view may have moved to another page since the
        // last one.
        const char* page = webkit_web_view_get_uri(view);
        if (page == nullptr || !same_origin(page, options.url)) return false;
        WebKitWebResource* resource = webkit_web_view_get_main_resource(view);
        WebKitURIResponse* response = resource ? webkit_web_resource_get_response(resource) : nullptr;
        SoupMessageHeaders* headers = response ? webkit_uri_response_get_http_headers(response) : nullptr;
        const char* proof = headers ? soup_message_headers_get_one(headers, options.proof_header.c_str()) : nullptr;
        // An empty expected value proves nothing, so the bridge stays shut if no value was
        // configured.
        return proof != nullptr && !options.proof_value.empty() && options.proof_value == proof;
    }

    static gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                      gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (!self->page_is_proven()) {
            // Logged once per window, since a page could repeat its calls without end.
            if (!std::exchange(self->refusal_logged, true))
                logger()->warn("Script bridge refused: the page was not served by this run's server");
            webkit_script_message_reply_return_error_message(reply, "not allowed for this page");
            // TRUE claims the message. Each path sends a reply first, as the promise in the page
            // would otherwise stay pending.
            return TRUE;
        }
        try {
            char* text = jsc_value_to_string(message);
            // A null text becomes "", which fails to parse and ends as an error reply.
            auto request = nlohmann::json::parse(text ? text : "");
            g_free(text);
            // A missing "method" throws, while missing "args" become an empty list.
            auto result = self->bridge(request.at("method").get<std::string>(), request.value("args", nlohmann::json::array()));
            JSCContext* context = jsc_value_get_context(message);
            // JSON null reaches the page as undefined, the usual result of a call without a value.
            JSCValue* value = result.is_null() ? jsc_value_new_undefined(context)
                                               : jsc_value_new_from_json(context, result.dump().c_str());
            webkit_script_message_reply_return_value(reply, value);
            g_object_unref(value);
        } catch (const std::exception& e) {
            // Exceptions stop here, because they must not travel through the C code that called
            // this function. The page's promise is rejected with the text.
            webkit_script_message_reply_return_error_message(reply, e.what());
        }
        return TRUE;
    }

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // When on_close agrees, FALSE lets GTK destroy the window, which leads to on_destroy.
        return self->on_close() ? FALSE : TRUE;  // TRUE keeps the window
    }

    static void on_destroy(GtkWidget*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->destroyed = true;
        // Tells the destructor that there is nothing left to destroy.
        self->window = nullptr;
        // Makes gtk_main return, and with it run().
        gtk_main_quit();
    }

    void build() {
        WebKitUserContentManager* content = webkit_user_content_manager_new();
        // The object is defined in every top frame; its calls are answered
        // only for the app's own origin (checked per message below).
        WebKitUserScript* script = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
        g_signal_connect(content, "script-message-with-reply-received::tarvolin", G_CALLBACK(on_bridge_message), this);
        webkit_user_content_manager_register_script_message_handler_with_reply(content, "tarvolin", nullptr);

        view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
        g_object_unref(content);
        WebKitSettings* settings = webkit_web_view_get_settings(view);
        webkit_settings_set_enable_developer_extras(settings, options.developer_tools);
        g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);

        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
        if (!options.icon_file.empty() &&
            !gtk_window_set_icon_from_file(GTK_WINDOW(window), options.icon_file.c_str(), nullptr))
            logger()->warn("Could not load the window icon {}", options.icon_file);
        gtk_window_set_default_size(GTK_WINDOW(window), options.width, options.height);
        GdkGeometry hints{};
        hints.min_width = options.min_width;
        hints.min_height = options.min_height;
        gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
        gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
        g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
        g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);
        webkit_web_view_load_uri(view, options.url.c_str());
        gtk_widget_show(GTK_WIDGET(view));
        if (!options.hidden) gtk_widget_show(window);
    }
};

WebWindow::WebWindow(WebWindowOptions options, BridgeHandler bridge, CloseHandler on_close)
    : impl_(std::make_shared<Impl>()) {
    impl_->options = std::move(options);
    impl_->bridge = std::move(bridge);
    impl_->on_close = std::move(on_close);
    // Last, because building reads the options and connects signals that use both handlers.
    impl_->build();
}

WebWindow::~WebWindow() {
    // Still set when the window was not closed before. This destroys it directly rather than
    // through a queued job, so it must run on the GTK main thread.
    if (impl_->window != nullptr) gtk_widget_destroy(impl_->window);
}

void WebWindow::run() {
    // If the window is already gone, its quit call has passed, and a loop started now would have
    // nothing to end it.
    if (!impl_->destroyed) gtk_main();
}

void WebWindow::show() {
    // Presenting also raises a window that is visible but behind others.
    impl_->post([](Impl& w) { gtk_widget_show(w.window); gtk_window_present(GTK_WINDOW(w.window)); }, impl_);
}

void WebWindow::restore() {
    impl_->post([](Impl& w) { gtk_window_deiconify(GTK_WINDOW(w.window)); }, impl_);
}

void WebWindow::hide() {
    // The window, its page and the main loop all live on, so show() brings back the same state.
    impl_->post([](Impl& w) { gtk_widget_hide(w.window); }, impl_);
}

void WebWindow::minimize() {
    impl_->post([](Impl& w) { gtk_window_iconify(GTK_WINDOW(w.window)); }, impl_);
}

void WebWindow::destroy() {
    // Destroying directly raises no delete-event, so on_close is not asked and cannot keep the
    // window.
    impl_->post([](Impl& w) { gtk_widget_destroy(w.window); }, impl_);
}

#else

bool web_view_available() { return false; }

struct WebWindow::Impl {};
WebWindow::WebWindow(WebWindowOptions, BridgeHandler, CloseHandler) : impl_(std::make_shared<Impl>()) {}
WebWindow::~WebWindow() = default;
void WebWindow::run() {}
void WebWindow::show() {}
void WebWindow::restore() {}
void WebWindow::hide() {}
void WebWindow::minimize() {}
void WebWindow::destroy() {}

#endif

}  // namespace tarvolin::desktop
