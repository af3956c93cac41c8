// The script's environment (`host`, `session`), its one run and the event loop.
#include "parser_host/child_internal.h"
#include "plugin_frame/plugin_frame.h"

namespace kes::parser_host {
namespace {

constexpr std::string_view kScriptFileName = "eval_script";

// The event loop: one handler call per `event` frame, in order, until `abort` or the input ends;
// a handler that exhausts the engine's memory ends it with that error.
Result<void> deliver_events(Engine& engine, std::optional<Engine::Ref> handler,
                            ChildOutput& output) {
  // Bad JSON, a frame without a string type and unknown types are skipped, so one malformed frame
  // does not end the session. End of input is a normal finish, not an error.
  for (;;) {
    auto payload = plugin_frame::read_frame(output.input());
    if (!payload) return {};
    auto frame = json::parse(*payload);
    if (!frame) continue;
    const json::Value* type = frame->find("type");
    if (type == nullptr || !type->is_string()) continue;
    if (type->as_string() == "abort") return {};
    // abort is tested first, so it works even without a handler; events are then read and dropped.
    if (type->as_string() != "event" || !handler) continue;

    const json::Value* event = frame->find("event");
    const std::string text = json::to_string(event != nullptr ? *event : json::Value());
    auto argument = engine.parse_json(text);
    if (!argument) {
      // Checked before the ordinary error, since a script that has run out of memory cannot go on,
      // while other failures are logged and cost only this event.
      if (engine.memory_exhausted()) return kes::fail(memory_limit_text());
      output.write_line("[parser-host] event 参数构造失败: " + argument.error());
      continue;
    }
    if (auto called = engine.call(*handler, *argument); !called) {
      if (engine.memory_exhausted()) return kes::fail(memory_limit_text());
      output.write_line("[parser-host] onEvent 异常: " + called.error());
    }
    // Reached after a failed call too; without it each event would leave its argument held in the
    // engine.
    engine.release(*argument);
  }
}

}  // namespace

std::string memory_limit_text() {
  return "解析脚本内存超过上限（" + std::to_string(Engine::kMemoryLimit / (1024 * 1024)) +
         " MiB），已终止";
}

// Both globals must be in place before the script runs, so a failure to build either returns
// before eval_script.
Result<void> run_script(Engine& engine, std::string_view script,
                        std::shared_ptr<SharedSession> session, ChildOutput& output) {
  auto functions = host_functions(session, output);
  std::vector<Engine::Ref> made;
  for (auto& [name, function] : functions) {
    // Only the function is moved out; the name stays for the loop below, where made[i] belongs to
    // functions[i] because both keep the same order.
    auto f = engine.new_function(name, std::move(function));
    if (!f) return kes::fail(name + " 注入失败: " + f.error());
    made.push_back(*f);
  }
  auto host = engine.new_object();
  if (!host) return kes::fail("host 对象创建失败: " + host.error());
  for (std::size_t i = 0; i < functions.size(); ++i) {
    const std::string& name = functions[i].first;
    if (auto set = engine.set_property(*host, name, made[i]); !set) {
      return kes::fail("host." + name + " 注入失败: " + set.error());
    }
  }
  if (auto set = engine.set_global("host", *host); !set) {
    return kes::fail("host 全局注入失败: " + set.error());
  }
  {
    // The block ends the lock before the script runs, as the host functions it calls take the same
    // lock.
    std::lock_guard hold(session->lock);
    const SessionContext& context = session->context;
    auto object = engine.new_object();
    if (!object) return kes::fail("session 对象创建失败: " + object.error());
    const std::pair<std::string_view, const std::string*> members[] = {
        {"filePath", &context.file_path},
        {"fileName", &context.file_name},
        {"pluginId", &context.plugin_id}};
    for (const auto& [name, value] : members) {
      auto text = engine.new_string(*value);
      // Folds a failed string creation into the same result as a failed property, so one check
      // covers both.
      Result<void> set =
          text ? engine.set_property(*object, name, *text) : Result<void>(kes::fail(text.error()));
      if (!set) return kes::fail("session." + std::string(name) + " 注入失败: " + set.error());
    }
    if (auto set = engine.set_global("session", *object); !set) {
      return kes::fail("session 全局注入失败: " + set.error());
    }
  }
  if (auto ran = engine.eval_script(script, kScriptFileName); !ran) {
    if (engine.memory_exhausted()) return kes::fail(memory_limit_text());
    return kes::fail("解析脚本执行失败: " + ran.error());
  }
  // The handler is looked up only now because the script has to run first to provide one.
  return deliver_events(engine, engine.find_handler(), output);
}

}  // namespace kes::parser_host
