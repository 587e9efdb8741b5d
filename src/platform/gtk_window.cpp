// A window with the page in a web view: its options, its events, the closing hook, and
// the web view's rules (our origin only, no new windows, Ctrl+Q quits).
#include "common/log.h"
#include "common/startup_marks.h"
#include "common/text.h"
#include "platform/gtk_internal.h"
#include "platform/navigation.h"
#include "platform/origin.h"

namespace orvy::platform::gtk {

namespace {

// Returns TRUE so that GTK takes the key press as handled and it goes no further. The posted task
// carries its own copy of the alive flag and reads it before it touches the desktop, which may be
// gone by the time the loop reaches the task.
gboolean OnQuitKey(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer desktop) {
  auto* d = static_cast<GtkDesktop*>(desktop);
  auto alive = d->alive();
  // Not from inside the window's own key handling: the quit destroys the window.
  d->main()->Post([d, alive] {
    if (*alive) d->RequestQuit("Ctrl+Q");
  });
  return TRUE;
}

// The colour channels stay 0 to 255, while CSS wants alpha from 0 to 1: an alpha of 128 becomes
// 128 / 255.0, written as 0.502.
std::string CssColour(const Rgba& c) {
  return Sprintf("window { background-color: rgba(%d, %d, %d, %.3f); }", c.r, c.g, c.b, c.a / 255.0);
}

}  // namespace

GtkWindowImpl::GtkWindowImpl(GtkDesktop* desktop, const WindowOptions& options) : desktop_(desktop) {
  SetUp(options);
}

GtkWindowImpl::~GtkWindowImpl() { Destroy(); }

// Runs once, from the constructor. The order matters: the view needs the content manager and
// settings, the signals are connected before the page loads and the window shows so that the first
// events are not missed, and showing comes last.
void GtkWindowImpl::SetUp(const WindowOptions& options) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* w = GTK_WINDOW(window_);
  gtk_window_set_title(w, options.title.c_str());
  gtk_window_set_default_size(w, options.width, options.height);
  gtk_window_set_resizable(w, options.resizable);
  gtk_window_set_decorated(w, !options.frameless);
  GdkGeometry geometry{};
  int hints = 0;
  // One side set is enough to turn the hint on. A minimum of 0 for the other side is harmless,
  // since it limits nothing.
  if (options.min_width > 0 || options.min_height > 0) {
    geometry.min_width = options.min_width;
    geometry.min_height = options.min_height;
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (options.max_width > 0 || options.max_height > 0) {
    // The hint covers both sides, and a maximum of 0 would be taken as a real limit, so an unset
    // side gets the largest short instead. With max_width 800 and max_height 0 the limit is 800 by
    // 32767.
    geometry.max_width = options.max_width > 0 ? options.max_width : G_MAXSHORT;
    geometry.max_height = options.max_height > 0 ? options.max_height : G_MAXSHORT;
    hints |= GDK_HINT_MAX_SIZE;
  }
  if (hints != 0) gtk_window_set_geometry_hints(w, nullptr, &geometry, static_cast<GdkWindowHints>(hints));

  // The background is set twice: on the window through this rule, and on the view further down,
  // where each channel is divided by 255 because GdkRGBA holds fractions.
  GtkCssProvider* css = gtk_css_provider_new();
  std::string rule = CssColour(options.background);
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The style context holds a reference of its own, so ours can go. The accelerator group below is
  // handed to the window in the same way.
  g_object_unref(css);

  GtkAccelGroup* keys = gtk_accel_group_new();
  // The closure's data is the desktop, not this window, because OnQuitKey casts it to GtkDesktop.
  gtk_accel_group_connect(keys, GDK_KEY_q, GDK_CONTROL_MASK, GTK_ACCEL_VISIBLE,
                          g_cclosure_new(G_CALLBACK(OnQuitKey), desktop_, nullptr));
  gtk_window_add_accel_group(w, keys);
  g_object_unref(keys);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // Every window.open reaches the navigation rules below, which open no window.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // The page is text and lists. Composed in software GL, each of its repaints kept every
  // core busy for a moment: in a call, with the speaking list changing a few times a
  // second, the page's processes took 20-38 CPU-s/min; drawn without compositing, about 1.
  if (desktop_->softwareGl()) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  // This reference is ours until ForgetPage drops it; the view takes another through its property.
  content_ = desktop_->NewPageContent(this);
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", desktop_->context(), "user-content-manager",
                                       content_, "settings", settings, nullptr));
  g_object_unref(settings);
  GdkRGBA background{options.background.r / 255.0, options.background.g / 255.0, options.background.b / 255.0,
                     options.background.a / 255.0};
  webkit_web_view_set_background_color(view_, &background);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));

  // Every handler here gets this window as its data. Destroy relies on that: it disconnects by
  // data, so a handler connected with another pointer would stay behind and could be called after
  // the window object is gone.
  g_signal_connect(window_, "delete-event", G_CALLBACK(OnDelete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(OnDestroy), this);
  g_signal_connect(window_, "show", G_CALLBACK(OnShow), this);
  g_signal_connect(window_, "hide", G_CALLBACK(OnHide), this);
  g_signal_connect(window_, "notify::is-active", G_CALLBACK(OnActive), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(OnState), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(OnPolicy), this);
  g_signal_connect(view_, "create", G_CALLBACK(OnCreate), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(OnLoad), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(OnCrash), this);

  // The path must start with a slash to follow the origin: "" becomes "/", "a" becomes "/a", and
  // "/a" stays as it is. The result is kept in url_ because OnCrash loads it again.
  std::string path = options.url.empty() || options.url.front() != '/' ? "/" + options.url : options.url;
  url_ = std::string(kAppOrigin) + path;
  webkit_web_view_load_uri(view_, url_.c_str());

  switch (options.start) {
    case WindowOptions::Start::hidden:
      break;
    case WindowOptions::Start::minimised:
      // Asked for before the window is shown, so that it comes up minimised rather than appearing
      // first and then shrinking.
      gtk_window_iconify(w);
      gtk_widget_show(window_);
      break;
    case WindowOptions::Start::normal:
      gtk_widget_show(window_);
      break;
  }
}

// Safe to call again: the first call clears window_, and later ones return at once. With the
// handlers disconnected, OnDestroy does not run for the final gtk_widget_destroy, so the clearing
// it would do is done here. The fields are cleared before the widget goes, so code reached from
// its teardown finds null rather than a dying widget.
void GtkWindowImpl::Destroy() {
  if (window_ == nullptr) return;
  // Quietly: a window that goes with the application reports no hide.
  g_signal_handlers_disconnect_by_data(window_, this);
  if (view_ != nullptr) g_signal_handlers_disconnect_by_data(view_, this);
  ForgetPage();
  GtkWidget* w = window_;
  window_ = nullptr;
  view_ = nullptr;
  visible_.store(false);
  gtk_widget_destroy(w);
}

// Shared by Destroy and OnDestroy; the null check lets it run twice. Handlers on the content
// manager may carry this window or the desktop as data, so both are disconnected. That comes
// before the unref, because the view may still hold the manager and keep it alive after our
// reference is dropped.
void GtkWindowImpl::ForgetPage() {
  if (content_ == nullptr) return;
  desktop_->PageGone(this);
  g_signal_handlers_disconnect_by_data(content_, this);
  g_signal_handlers_disconnect_by_data(content_, desktop_);
  g_object_unref(content_);
  content_ = nullptr;
}

// The check is inside the task, so it sees window_ as it is when the task runs; after the window
// is destroyed the call does nothing. The methods down to Close follow the same rule.
void GtkWindowImpl::Show() {
  desktop_->RunOnMain([this] {
    if (window_ != nullptr) gtk_widget_show(window_);
  });
}

void GtkWindowImpl::Hide() {
  desktop_->RunOnMain([this] {
    if (window_ != nullptr) gtk_widget_hide(window_);
  });
}

void GtkWindowImpl::Minimise() {
  desktop_->RunOnMain([this] {
    if (window_ != nullptr) gtk_window_iconify(GTK_WINDOW(window_));
  });
}

void GtkWindowImpl::Unminimise() {
  desktop_->RunOnMain([this] {
    if (window_ != nullptr) gtk_window_deiconify(GTK_WINDOW(window_));
  });
}

void GtkWindowImpl::Focus() {
  desktop_->RunOnMain([this] {
    if (window_ != nullptr) gtk_window_present(GTK_WINDOW(window_));
  });
}

void GtkWindowImpl::Close() {
  // What the close button does, but at once rather than on a later turn of the loop.
  desktop_->RunOnMain([this] {
    // OnDelete reads neither its widget nor its event, so a null event will do. The closing hook
    // is still asked and can cancel.
    if (window_ != nullptr) OnDelete(window_, nullptr, this);
  });
}

// Handlers add up and run in the order they were added. The hook set by OnClosing is different:
// there is one, and a new one replaces it.
void GtkWindowImpl::On(WindowEvent event, std::function<void()> handler) {
  std::lock_guard lock(mu_);
  handlers_[event].push_back(std::move(handler));
}

void GtkWindowImpl::OnClosing(std::function<bool()> hook) {
  std::lock_guard lock(mu_);
  closing_ = std::move(hook);
}

// The list is copied under the lock and run after it is released, so a handler may call On without
// blocking itself. A handler added during the run is first called at the next event.
void GtkWindowImpl::Fire(WindowEvent event) {
  std::vector<std::function<void()>> run;
  {
    std::lock_guard lock(mu_);
    auto it = handlers_.find(event);
    if (it != handlers_.end()) run = it->second;
  }
  for (auto& fn : run) fn();
}

// Returns TRUE on each path, which stops GTK's default of destroying the window. The outcome is
// decided here instead: destroyed when quitting, left alone when the hook says no, hidden
// otherwise.
gboolean GtkWindowImpl::OnDelete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  if (w->desktop_->quitting()) {  // quitting: the window goes
    w->Destroy();
    return TRUE;
  }
  std::function<bool()> hook;
  {
    std::lock_guard lock(w->mu_);
    hook = w->closing_;
  }
  // Run without the lock, as in Fire. The hook may itself lead to the window being destroyed,
  // which is why window_ is checked again after it.
  if (hook && !hook()) return TRUE;  // cancelled
  // Not cancelled, yet not quitting: the window lives as long as the application.
  if (w->window_ != nullptr) gtk_widget_hide(w->window_);
  return TRUE;
}

// Reached when GTK destroys the widget by itself, since Destroy disconnects this handler first. It
// lets go of the same things but does not destroy the widget again.
void GtkWindowImpl::OnDestroy(GtkWidget*, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  if (w->view_ != nullptr) g_signal_handlers_disconnect_by_data(w->view_, w);
  w->ForgetPage();
  w->window_ = nullptr;
  w->view_ = nullptr;
  w->visible_.store(false);
}

void GtkWindowImpl::OnShow(GtkWidget*, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  // Stored before the event is fired, so that a handler asking for visibility gets the new state.
  // OnHide keeps the same order.
  w->visible_.store(true);
  w->Fire(WindowEvent::show);
}

void GtkWindowImpl::OnHide(GtkWidget*, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  w->visible_.store(false);
  w->Fire(WindowEvent::hide);
}

void GtkWindowImpl::OnActive(GObject*, GParamSpec*, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  if (w->window_ == nullptr) return;
  bool active = gtk_window_is_active(GTK_WINDOW(w->window_));
  // A notification may come without a change of value; comparing with the last state keeps focus
  // and blur from being reported twice in a row.
  if (active == w->active_) return;
  w->active_ = active;
  w->Fire(active ? WindowEvent::focus : WindowEvent::blur);
}

gboolean GtkWindowImpl::OnState(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  WindowFlags now;
  now.minimised = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  now.maximised = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  now.fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  // The old flags are kept aside because the events come from comparing the two states. The new
  // ones are stored before any handler runs. FALSE at the end lets other handlers of the signal go
  // on.
  WindowFlags before = w->flags_;
  w->flags_ = now;
  w->flags_minimised_.store(now.minimised);
  for (WindowEvent e : WindowStateEvents(before, now)) w->Fire(e);
  return FALSE;
}

gboolean GtkWindowImpl::OnPolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;  // WebKit's own handling
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  NavigationAsk ask;
  ask.url = uri != nullptr ? uri : "";
  ask.new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  // A clicked link counts as the user's doing even when WebKit does not flag a gesture.
  ask.user_gesture = webkit_navigation_action_is_user_gesture(action) ||
                     webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  ask.redirect = webkit_navigation_action_is_redirect(action);
  switch (DecideNavigation(ask)) {
    case NavigationVerdict::allow:
      webkit_policy_decision_use(decision);
      break;
    case NavigationVerdict::open_outside:
      webkit_policy_decision_ignore(decision);
      w->desktop_->OpenOutside(std::string(ask.url));
      break;
    case NavigationVerdict::ignore:
      webkit_policy_decision_ignore(decision);
      break;
  }
  // Each verdict has settled the decision by now, so TRUE keeps WebKit from applying its default
  // as well.
  return TRUE;
}

GtkWidget* GtkWindowImpl::OnCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer self) {
  // window.open asks here without a policy decision first. No window is ever made.
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  NavigationAsk ask;
  ask.url = uri != nullptr ? uri : "";
  ask.new_window = true;
  // Only the verdict to open outside has an effect here; the others end with nothing opened.
  // Returning null tells WebKit that there is no new view.
  if (DecideNavigation(ask) == NavigationVerdict::open_outside) {
    static_cast<GtkWindowImpl*>(self)->desktop_->OpenOutside(std::string(ask.url));
  }
  return nullptr;
}

void GtkWindowImpl::OnLoad(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  // A new page starts: nobody waits for the answers the old one asked for.
  if (event == WEBKIT_LOAD_STARTED) w->desktop_->CancelRequests();
  // It has replaced the old one, which will ask for no more events.
  if (event == WEBKIT_LOAD_COMMITTED) w->desktop_->PageGone(w);
  // WebKit has four load events, so what is left after these three is the redirect.
  MarkStartup(event == WEBKIT_LOAD_STARTED     ? "page: load started"
              : event == WEBKIT_LOAD_COMMITTED ? "page: committed"
              : event == WEBKIT_LOAD_FINISHED  ? "page: loaded"
                                               : "page: redirected");
}

void GtkWindowImpl::OnCrash(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED           ? "it crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "it used too much memory"
                                                                         : "it was ended";
  // Done before the early returns below: when quitting or giving up, no new load follows whose
  // OnLoad would clear these up.
  w->desktop_->CancelRequests();
  w->desktop_->PageGone(w);
  if (w->desktop_->quitting()) return;
  // A page that keeps taking its process down is not loaded for ever.
  if (++w->reloads_ > 5) {
    Logf("platform: the page's process ended (%s); not loading the page again", why);
    return;
  }
  Logf("platform: the page's process ended (%s); loading the page again", why);
  webkit_web_view_load_uri(view, w->url_.c_str());
}

}  // namespace orvy::platform::gtk
