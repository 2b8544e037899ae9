#include "shell/page_calls.hpp"

#include <atomic>
#include <memory>
#include <string>

#include "json/depth.hpp"
#include "shell/bridge_script.hpp"
#include "shell/main_thread.hpp"

namespace murvex::shell {
namespace {

// The page's reply handle and the script context its value is made in. Both are main-thread
// objects: they are answered and released there.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  std::atomic<bool> answered{false};

  ~PendingReply() {
    if (answered.load()) return;
    // Dropped unanswered: the page must still hear back.
    WebKitScriptMessageReply* r = reply;
    JSCContext* c = context;
    on_main([r, c] {
      webkit_script_message_reply_return_error_message(r, "the call was dropped unanswered");
      webkit_script_message_reply_unref(r);
      g_object_unref(c);
    });
  }
};

}  // namespace

JSCValue* answer_value(JSCContext* context, const Answer& answer) {
  std::string text;
  text.reserve(answer.body.size() + 1);
  text += answer.ok ? kOk : kFailed;
  text += answer.body;
  // The string is copied into the script context; the bytes only lend the text.
  GBytes* bytes = g_bytes_new_static(text.data(), text.size());
  JSCValue* value = jsc_value_new_string_from_bytes(context, bytes);
  g_bytes_unref(bytes);
  return value;
}

Reply make_reply(WebKitScriptMessageReply* reply, JSCContext* context) {
  auto pending = std::make_shared<PendingReply>();
  pending->reply = webkit_script_message_reply_ref(reply);
  pending->context = JSC_CONTEXT(g_object_ref(context));
  return [pending](Answer answer) {
    if (pending->answered.exchange(true)) return;
    on_main([pending, answer = std::move(answer)] {
      JSCValue* value = answer_value(pending->context, answer);
      webkit_script_message_reply_return_value(pending->reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(pending->reply);
      g_object_unref(pending->context);
    });
  };
}

void route_page_call(const Router& router, const Caller& caller, JSCValue* value,
                     WebKitScriptMessageReply* webkit_reply) {
  Reply reply = make_reply(webkit_reply, jsc_value_get_context(value));
  if (!jsc_value_is_string(value)) {
    reply(Answer{false, "invalid call from the page: expected a JSON text"});
    return;
  }
  gchar* raw = jsc_value_to_string(value);
  // Refused before parsing: answers and events write values back out one level per call.
  if (json::nests_deeper_than(raw, json::kMaxDepth)) {
    g_free(raw);
    reply(Answer{false, "invalid call from the page: nests deeper than " +
                            std::to_string(json::kMaxDepth) + " levels"});
    return;
  }
  json::Value call = json::Value::parse(raw, nullptr, false);
  g_free(raw);
  if (call.is_discarded() || !call.is_array() || call.size() != 2 || !call[0].is_string()) {
    reply(Answer{false, "invalid call from the page: expected [command, arguments] as JSON"});
    return;
  }
  router.dispatch(call[0].get<std::string>(), std::move(call[1]), caller, std::move(reply));
}

}  // namespace murvex::shell
