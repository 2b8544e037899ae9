#pragma once
// Calls from the page: a script message with reply carries [command, arguments] as JSON text;
// the router sends it on, and the answer goes back through the reply. Main thread, except
// where a Reply says otherwise.

#include <webkit2/webkit2.h>

#include "shell/router.hpp"

namespace murvex::shell {

// Answers through a WebKit script-message reply from any thread, exactly once; dropped
// unanswered, it answers with an error.
Reply make_reply(WebKitScriptMessageReply* reply, JSCContext* context);
// The value a reply carries to the page: the answer's mark, then its body, as one string.
JSCValue* answer_value(JSCContext* context, const Answer& answer);

// Reads one page call and hands it to `router`; a call that is not [command, arguments] as
// JSON is answered here.
void route_page_call(const Router& router, const Caller& caller, JSCValue* value,
                     WebKitScriptMessageReply* reply);

}  // namespace murvex::shell
