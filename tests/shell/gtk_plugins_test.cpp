// The shell's GTK pieces that leak easily: run under LeakSanitizer, a leak of ours fails.

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "gtk_display.hpp"
#include "shell/bridge_script.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/plugins/dialog.hpp"

namespace murvex::shell {
namespace {

TEST(AnswerValue, CarriesTheMarkAndTheBodyAndKeepsNothing) {
  // Kept for the whole program: the engine's own teardown trips UBSan's type check.
  static JSCContext* const context = jsc_context_new();
  const struct {
    Answer answer;
    const char* text;
  } cases[] = {{{true, "[1,2]"}, "1[1,2]"}, {{false, "no"}, "0no"}, {{true, ""}, "1"}};
  for (int round = 0; round < 100; ++round) {
    for (const auto& c : cases) {
      JSCValue* value = answer_value(context, c.answer);
      gchar* text = jsc_value_to_string(value);
      EXPECT_STREQ(text, c.text);
      g_free(text);
      g_object_unref(value);
    }
  }
}

TEST(DialogParent, IsTheActiveWindowAndKeepsNoList) {
  ASSERT_TRUE(testing::gtk_on_xvfb());
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_show(window);
  while (gtk_events_pending()) gtk_main_iteration();
  // Without a window manager the window may or may not hold the focus.
  for (int i = 0; i < 100; ++i) {
    GtkWindow* parent = dialog_parent();
    EXPECT_TRUE(parent == nullptr || parent == GTK_WINDOW(window));
  }
  gtk_widget_destroy(window);
  while (gtk_events_pending()) gtk_main_iteration();
}

// The bridge and a delivery script in the real script engine: the listener sees the frame as
// before, the array is parsed on first read, and until then its text is at hand.
TEST(FrameDelivery, ThePageSeesThePayloadItWasSent) {
  static JSCContext* const context = jsc_context_new();
  const auto eval = [](const std::string& code) {
    JSCValue* v = jsc_context_evaluate(context, code.data(), static_cast<gssize>(code.size()));
    JSCException* ex = jsc_context_get_exception(context);
    EXPECT_EQ(ex, nullptr) << (ex ? jsc_exception_get_message(ex) : "");
    if (ex) jsc_context_clear_exception(context);
    gchar* text = jsc_value_to_string(v);
    std::string out = text ? text : "";
    g_free(text);
    g_object_unref(v);
    return out;
  };
  eval("var window = this;");
  eval(std::string(bridge_script()));
  eval(R"JS(var seen = [];
    var R = window.__MURVEX_INTERNALS__;
    var h = R.transformCallback(function (e) {
      var p = e.payload, t = R.arrayText(p, 'data');
      seen.push({event: e.event, text: t ? t.json : null, length: t ? t.length : null,
                 keys: Object.keys(p).join(), data: p.data, same: p.data === p.data,
                 after: R.arrayText(p, 'data') === undefined, all: JSON.stringify(p)});
    });)JS");
  EventListeners l;
  ASSERT_TRUE(l.listen({{"event", "screen-frame"},
                        {"target", {{"kind", "Any"}}},
                        {"handler", std::stoull(eval("h"))}}));
  for (const std::string payload : {R"({"width":3,"height":2,"data":[255,0,7],"format":"jpeg"})",
                                    R"({"width":1,"height":1,"data":[],"format":"jpeg"})"}) {
    const auto array = find_byte_array(payload, "data");
    ASSERT_TRUE(array);
    const auto script = l.delivery_script("screen-frame", payload, &*array);
    ASSERT_TRUE(script);
    const std::string text = payload.substr(array->begin, array->end - array->begin);
    eval("seen = [];");
    eval("(function(t){" + *script + "})(\"" + text + "\");");
    EXPECT_EQ(eval("seen.length"), "1");
    EXPECT_EQ(eval("seen[0].event"), "screen-frame");
    EXPECT_EQ(eval("seen[0].text"), text);
    EXPECT_EQ(eval("seen[0].length"), std::to_string(array->count));
    EXPECT_EQ(eval("seen[0].keys"), "width,height,data,format");
    EXPECT_EQ(eval("JSON.stringify(seen[0].data)"), text);
    EXPECT_EQ(eval("Array.isArray(seen[0].data) && seen[0].same && seen[0].after"), "true");
    EXPECT_EQ(eval("seen[0].all"), payload);
  }
  // A payload set anew has no text any more.
  EXPECT_EQ(eval("var o = R.lazyArray({data: 0}, 'data', '[1]', 1); o.data = [2];"
                 "String(R.arrayText(o, 'data')) + JSON.stringify(o)"),
            "undefined{\"data\":[2]}");
  EXPECT_EQ(eval("String(R.arrayText(null, 'data')) + String(R.arrayText({}, 'data'))"),
            "undefinedundefined");
}

}  // namespace
}  // namespace murvex::shell
