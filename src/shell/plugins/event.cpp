// The built-in event module: the page's listeners and its own events.

#include "json/args.hpp"
#include "shell/plugins/plugins.hpp"

namespace murvex::shell {
namespace {

// Holds a reference to listeners owned by the shell, plus the callback that hands events to the
// page.
class EventPlugin final : public Plugin {
 public:
  EventPlugin(EventListeners& listeners, Deliver deliver)
      : listeners_(listeners), deliver_(std::move(deliver)) {}
  std::string_view name() const override { return "event"; }

  bool call(std::string_view command, const json::Value& args, Reply reply) override {
    if (command == "listen") {
      auto id = listeners_.listen(args);
      // A successful listen answers the numeric id as its decimal text, which is a JSON number.
      reply(id ? json_answer(std::to_string(id.value())) : failure(id.error()));
      return true;
    }
    if (command == "unlisten") {
      reply(answer_from(listeners_.unlisten(args)));
      return true;
    }
    // Both commands take the same path and deliver through deliver_ with the same event and
    // payload.
    if (command == "emit" || command == "emit_to") {
      const std::string cmd = "plugin:event|" + std::string(command);
      auto event = json::read_arg(cmd, args, "event", json::read_string);
      if (!event) return reply(failure(event.error())), true;
      // The name is checked before anything is delivered, and a bad name is refused with that name
      // in the message.
      if (!valid_event_name(event.value())) {
        return reply(failure("invalid event name `" + event.value() + "`")), true;
      }
      const auto payload = args.find("payload");
      // A missing payload is delivered as the JSON text "null". A present one is delivered as its
      // dumped JSON text.
      deliver_(event.value(), payload == args.end() ? "null" : payload->dump());
      reply(null_answer());
      return true;
    }
    return false;
  }

 private:
  EventListeners& listeners_;
  Deliver deliver_;
};

}  // namespace

std::shared_ptr<Plugin> event_plugin(EventListeners& listeners, Deliver deliver) {
  return std::make_shared<EventPlugin>(listeners, std::move(deliver));
}

}  // namespace murvex::shell
