// Events to the page. The page asks for its next batch (a script message with a reply) and
// asks again once it has handed the batch to its listeners, so one batch is with the pages
// at a time and the queue gathers the next. The page asks, rather than being sent a script
// to run, because WebKit runs a script from outside as a user gesture: every event would
// let the page navigate or open windows as if the user had clicked.
#include "platform/gtk_internal.h"
#include "platform/origin.h"

namespace orvy::platform::gtk {

PageAsk::PageAsk(WebKitScriptMessageReply* r) : reply(webkit_script_message_reply_ref(r)) {}

PageAsk::~PageAsk() { webkit_script_message_reply_unref(reply); }

void PageAsk::Answer(const std::string& text) {
  std::string marked(kAnswerMark);
  marked += text;
  webkit_script_message_reply_return_error_message(reply, marked.c_str());
}

WebKitUserContentManager* GtkDesktop::NewPageContent(GtkWindowImpl* window) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "orvy", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::orvy", G_CALLBACK(OnScriptMessage), window);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "orvyEvents", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::orvyEvents", G_CALLBACK(OnEventsAsked), window);
  std::string allow = std::string(kAppOrigin) + "/*";
  const char* allow_list[] = {allow.c_str(), nullptr};
  WebKitUserScript* script = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  return content;
}

void GtkDesktop::Emit(std::string name, std::string json) { events_->Push(std::move(name), std::move(json)); }

void GtkDesktop::DrainEvents() {
  std::vector<PageEvent> events;
  std::vector<GtkWindowImpl*> pages;
  for (;;) {
    events = events_->Take();
    if (events.empty()) return;
    for (auto& w : windows_) {
      if (w->events_ask) pages.push_back(w.get());
    }
    if (!pages.empty()) break;
    // No page listens: the batch is dropped, as events before the page exists are.
    if (!events_->Handled()) return;
  }
  std::string batch = EncodeEventBatch(events);
  events = {};
  owed_ = pages.size();
  for (GtkWindowImpl* w : pages) {
    std::unique_ptr<PageAsk> ask = std::move(w->events_ask);
    w->events_owed = true;
    ask->Answer(batch);
  }
}

gboolean GtkDesktop::OnEventsAsked(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply* reply,
                                   gpointer window) {
  auto* w = static_cast<GtkWindowImpl*>(window);
  w->desktop()->PageAsks(w, std::make_unique<PageAsk>(reply));
  return TRUE;
}

void GtkDesktop::PageAsks(GtkWindowImpl* window, std::unique_ptr<PageAsk> ask) {
  window->events_ask = std::move(ask);
  BatchDone(window);
}

void GtkDesktop::PageGone(GtkWindowImpl* window) {
  window->events_ask.reset();
  DropCalls(window);
  BatchDone(window);
}

// The page's calls still running get no answer: the page that made them is gone. Their
// workers find nothing under their numbers when they are done.
void GtkDesktop::DropCalls(GtkWindowImpl* window) {
  std::erase_if(calls_, [window](const auto& entry) { return entry.second.window == window; });
}

void GtkDesktop::BatchDone(GtkWindowImpl* window) {
  if (!window->events_owed) return;
  window->events_owed = false;
  if (--owed_ == 0 && events_->Handled()) DrainEvents();
}

}  // namespace orvy::platform::gtk
