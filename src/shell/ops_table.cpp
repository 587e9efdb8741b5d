// The operations table (shell/ops) as page operations of App, on App's Core and desktop.
#include "shell/app.h"
#include "shell/operations.h"
#include "shell/ops/registry.h"

namespace orvy::shell {

void AddTableOperations(Operations& ops) {
  for (const ops::Op* op : ops::PageOperations().All()) {
    // The handler keeps the pointer op, not a copy of the row, so the table's rows must live as
    // long as ops does.
    ops.Add(op->name, [op](App& app, const Json& args) { return op->run(app.OpsContext(), args); });
  }
}

std::string DumpOperations() {
  const ops::Registry& table = ops::PageOperations();
  std::string out;
  for (const std::string& name : PageOperations().Names()) {
    // The first source that knows the name wins: a table row, then a registered shape, then the
    // bare name.
    if (const ops::Op* op = table.Find(name)) {
      out += ops::Paragraph(*op);
    } else if (std::vector<std::string> shape = PageOperations().Shape(name); !shape.empty()) {
      // The temporary Op reads shape by reference, which holds because shape lives to the end of
      // this branch.
      out += ops::Paragraph(ops::Op{name, [&shape] { return shape; }, {}});
    } else {
      out += name + "\n    hand-written handler\n";
    }
  }
  return out;
}

}  // namespace orvy::shell
