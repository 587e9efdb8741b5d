/*
 * Keeps the page operations in a map sorted by name, runs one on request and prints them all for
 * comparison with the page contract. PageOperations fills the map group by group on its first call
 * and hands out the same constant registry from then on.
 */
#include "shell/ops/registry.h"

#include <cstdio>
#include <cstdlib>

#include "common/text.h"

namespace orvy::shell::ops {

void Registry::Add(Op op) {
  if (ops_.count(op.name) != 0) {
    std::fprintf(stderr, "page operation %s is defined twice\n", op.name.c_str());
    std::abort();
  }
  // The key needs its own copy, because the operation keeps its name for Paragraph and is moved
  // away in the next statement.
  std::string name = op.name;
  ops_.emplace(std::move(name), std::move(op));
}

const Op* Registry::Find(std::string_view name) const {
  // The map's std::less<> lets a string_view be looked up without building a string.
  auto it = ops_.find(name);
  return it == ops_.end() ? nullptr : &it->second;
}

std::vector<const Op*> Registry::All() const {
  std::vector<const Op*> out;
  out.reserve(ops_.size());
  for (const auto& [_, op] : ops_) out.push_back(&op);
  return out;
}

Result<std::string> Registry::Call(const Context& ctx, std::string_view name, const Json& args) const {
  const Op* op = Find(name);
  if (op == nullptr) return Error("unknown operation " + Quote(name));
  // Arguments are not looked at here; the handler reads them and reports what is wrong.
  return op->run(ctx, args);
}

std::string Paragraph(const Op& op) {
  std::string out = op.name + "\n";
  if (!op.shape) return out;
  for (const std::string& line : op.shape()) out += "    " + line + "\n";
  return out;
}

std::string Registry::Dump() const {
  std::string out;
  for (const auto& [_, op] : ops_) out += Paragraph(op);
  return out;
}

const Registry& PageOperations() {
  // C++ runs this initializer once even when several threads make the first call together.
  static const Registry registry = [] {
    Registry r;
    AddMessageOperations(r);
    AddGatewayOperations(r);
    AddFileOperations(r);
    AddCommunityOperations(r);
    AddSessionOperations(r);
    AddAccountOperations(r);
    AddProfileOperations(r);
    AddAppOperations(r);
    AddSocialOperations(r);
    AddTwoFactorOperations(r);
    AddVoiceOperations(r);
    AddCallKeyOperations(r);
    AddAnalyticsOperations(r);
    return r;
  }();
  return registry;
}

}  // namespace orvy::shell::ops
