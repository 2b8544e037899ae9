// The built-in app module: the program's identity.

#include "json/writer.hpp"
#include "shell/plugins/plugins.hpp"

namespace murvex::shell {
namespace {

class AppPlugin final : public Plugin {
 public:
  explicit AppPlugin(const config::AppContext& context) : context_(context) {}
  std::string_view name() const override { return "app"; }

  bool call(std::string_view command, const json::Value&, Reply reply) override {
    // Quotes the text as a JSON string and answers with it as JSON.
    const auto text = [&](std::string_view s) { reply(json_answer(json::quote(s))); };
    if (command == "name") return text(context_.package.name), true;
    // Both names answer the config version.
    if (command == "version" || command == "shell_version") {
      return text(context_.config.version), true;
    }
    if (command == "identifier") return text(context_.config.identifier), true;
    // bundle_type always answers null.
    if (command == "bundle_type") return reply(null_answer()), true;
    return false;
  }

 private:
  // A reference, not a copy: the AppContext given to app_plugin must outlive the plug-in.
  const config::AppContext& context_;
};

}  // namespace

std::shared_ptr<Plugin> app_plugin(const config::AppContext& context) {
  return std::make_shared<AppPlugin>(context);
}

}  // namespace murvex::shell
