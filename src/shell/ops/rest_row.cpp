/*
 * Turns declarative rows into page operations that can be run. Chained setters fill a row in,
 * Compile checks it and resolves argument names to positions, and the resulting Op carries two
 * callbacks over one shared compiled row. One callback converts the page's positional arguments,
 * builds body, path and query from them, and sends a REST request, an upload or a gateway frame;
 * the other describes the same row as lines of text. A row that fails a check aborts the process
 * inside Compile, and the run path reads values by position and type on the strength of those
 * checks.
 */
#include "shell/ops/rest_row.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "common/base64.h"
#include "common/text.h"
#include "core/core.h"
#include "core/escape.h"
#include "shell/ops/out_message.h"

namespace orvy::shell::ops {

namespace {

// Ends the process, since a bad row is a mistake in the program and not a failure a caller could
// handle. Being noreturn, it also lets IndexOf end without a return value.
[[noreturn]] void Malformed(const std::string& op, const std::string& why) {
  std::fprintf(stderr, "page operation %s: %s\n", op.c_str(), why.c_str());
  std::abort();
}

// ---- Arguments -------------------------------------------------------------------------

template <class T>
Result<Json> AsJson(const Json& v) {
  // Reading into T and building the JSON anew stops a value of the wrong type here, so a later
  // get<> on the result finds the type the row declared.
  Result<T> r = PageType<T>::Read(v);
  if (!r.ok()) return r.error();
  return Json(std::move(*r));
}

// Checks one argument against its declared type and returns the JSON that the request is built
// from. TextOf, BuildObject and the method switch read that result without checking its type
// again, so a new ArgType needs a case here that settles which kind of JSON it yields.
Result<Json> Convert(ArgType type, const Json& v) {
  switch (type) {
    case ArgType::id:
    case ArgType::text:
    case ArgType::picture:
      return AsJson<std::string>(v);
    case ArgType::trimmed: {
      Result<std::string> s = PageType<std::string>::Read(v);
      if (!s.ok()) return s.error();
      // Trimming happens before Run looks for empty path segments, so a path argument of blanks
      // only becomes "" and is refused there.
      return Json(std::string(TrimSpace(*s)));
    }
    case ArgType::integer:
      return AsJson<int64_t>(v);
    case ArgType::boolean:
      return AsJson<bool>(v);
    case ArgType::texts: {
      Result<std::vector<std::string>> l = PageType<std::vector<std::string>>::Read(v);
      if (!l.ok()) return l.error();
      return l->empty() ? Json::array() : Json(*l);
    }
    case ArgType::integers: {
      Result<std::vector<int64_t>> l = PageType<std::vector<int64_t>>::Read(v);
      if (!l.ok()) return l.error();
      return l->empty() ? Json::array() : Json(*l);
    }
    case ArgType::object: {
      Result<Object> o = PageType<Object>::Read(v);
      if (!o.ok()) return o.error();
      return std::move(o->value);
    }
    case ArgType::object_or_empty: {
      // The default covers null alone; any other value goes through the same reader as
      // ArgType::object.
      if (v.is_null()) return Json::object();
      Result<Object> o = PageType<Object>::Read(v);
      if (!o.ok()) return o.error();
      return std::move(o->value);
    }
    case ArgType::raw:
      return v;
    case ArgType::message: {
      Result<OutMessage> m = PageType<OutMessage>::Read(v);
      if (!m.ok()) return m.error();
      return ToJson(*m);
    }
    case ArgType::gif: {
      Result<GifPick> g = PageType<GifPick>::Read(v);
      if (!g.ok()) return g.error();
      return ToJson(*g);
    }
    case ArgType::choice:
      return AsJson<std::string>(v);
  }
  return MustBe("known");
}

// The types that may fill a path or a query. Compile refuses the others there, which is why TextOf
// needs to tell only a string from an integer.
bool Scalar(ArgType t) {
  return t == ArgType::id || t == ArgType::text || t == ArgType::trimmed || t == ArgType::integer ||
         t == ArgType::choice;
}

// A scalar argument's text in a path or a query.
std::string TextOf(const Json& v) { return v.is_string() ? v.get<std::string>() : std::to_string(v.get<int64_t>()); }

// Emptiness as the omission rules, null_when_empty and the choice of keys see it: null, "", false,
// 0, [] and {} all count. A floating-point number falls to the default and is not empty, even 0.0.
bool Empty(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return true;
    case Json::value_t::string:
      return v.get_ref<const std::string&>().empty();
    case Json::value_t::boolean:
      return !v.get<bool>();
    case Json::value_t::array:
    case Json::value_t::object:
      return v.empty();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return v.get<int64_t>() == 0;
    default:
      return false;
  }
}

// Decides whether a query key or a body key is skipped for this value.
bool LeftOut(Omit omit, const Json& v) {
  switch (omit) {
    case Omit::never:
      return false;
    case Omit::empty:
      return Empty(v);
    case Omit::empty_or_zero:
      // The integer 0 is already empty, so the second test adds just the text "0"; "00" is still
      // sent.
      return Empty(v) || (v.is_string() && v.get_ref<const std::string&>() == "0");
    case Omit::not_positive:
      // A value that is not a number is kept. Compile insists on an integer argument for this rule
      // in a query, but makes no such check for body fields.
      return v.is_number() && v.get<int64_t>() <= 0;
  }
  return false;
}

// ---- The compiled row ------------------------------------------------------------------

struct Piece {
  std::string literal;
  int arg = -1;  // >= 0: the argument escaped as one segment
};

// A row with its path, query, whole or picture body and switch arguments resolved to positions, so
// Run can index the converted values directly. Body fields keep their names and are looked up
// through IndexOf on each call.
struct Compiled {
  Row row;
  std::vector<Piece> path;
  std::vector<bool> in_path;  // per argument: it fills a path segment
  std::vector<int> query_args;  // per query key: the argument, or -1 for a constant
  int body_arg = -1;
  int switch_arg = -1;  // the boolean that picks the method, or -1
};

// Gives the position of the first argument with that name and aborts when there is none. Calls
// made while an operation runs cannot abort, because Compile has already looked up the same names.
int IndexOf(const Row& row, const std::string& name) {
  for (size_t i = 0; i < row.args.size(); ++i) {
    if (row.args[i].name == name) return static_cast<int>(i);
  }
  Malformed(row.name, "no argument named " + name);
}

// Splits the template into literal and argument pieces, in order.
// "/api/v1/channels/{channel}/messages" with channel as argument 0 gives the literal
// "/api/v1/channels/", argument 0 and the literal "/messages".
std::vector<Piece> ParsePath(const Row& row) {
  std::vector<Piece> out;
  const std::string& t = row.target;
  size_t at = 0;
  while (at < t.size()) {
    size_t open = t.find('{', at);
    if (open == std::string::npos) {
      out.push_back({t.substr(at)});
      break;
    }
    // No literal piece is made when a placeholder starts right at the current position, as the
    // second one does in "{a}{b}".
    if (open > at) out.push_back({t.substr(at, open - at)});
    size_t close = t.find('}', open);
    if (close == std::string::npos) Malformed(row.name, "unclosed { in " + t);
    int arg = IndexOf(row, t.substr(open + 1, close - open - 1));
    if (!Scalar(row.args[arg].type)) Malformed(row.name, "a path takes texts and integers only");
    out.push_back({"", arg});
    at = close + 1;
  }
  return out;
}

// Checks the body fields at compile time, going down into nested objects and choices, so that
// BuildObject can look names up and read members without checks of its own.
void CheckFields(const Row& row, const std::vector<Field>& fields) {
  for (const Field& f : fields) {
    if (f.from == Field::From::arg || f.from == Field::From::list_of_arg) IndexOf(row, f.arg);
    if (f.from == Field::From::object) CheckFields(row, f.fields);
    if (f.from == Field::From::member) {
      ArgType t = row.args[IndexOf(row, f.arg)].type;
      // BuildObject reads the member by key, which needs a JSON object. ArgType::object_or_empty
      // is not accepted here.
      if (t != ArgType::gif && t != ArgType::object) Malformed(row.name, "a member is taken from an object only");
    }
    if (f.from == Field::From::first_given) {
      if (f.fields.size() < 2) Malformed(row.name, "a choice of keys needs two at least");
      for (const Field& c : f.fields) {
        // BuildObject takes each choice's value straight from an argument, so a constant or a
        // nested object could not serve as a choice.
        if (c.from != Field::From::arg) Malformed(row.name, "a choice of keys takes arguments only");
      }
      CheckFields(row, f.fields);
    }
  }
}

// Builds the body from the converted arguments. Should two fields write the same key, the later
// one wins, because each is an assignment into the same object.
Result<Json> BuildObject(const std::vector<Field>& fields, const Row& row, const std::vector<Json>& values) {
  Json out = Json::object();
  for (const Field& f : fields) {
    switch (f.from) {
      case Field::From::constant:
        out[f.key] = f.constant;
        break;
      case Field::From::list_of_arg:
        // The argument becomes the single element whatever its type, so a list argument [1,2] is
        // sent as [[1,2]].
        out[f.key] = Json::array({values[IndexOf(row, f.arg)]});
        break;
      case Field::From::object: {
        Result<Json> inner = BuildObject(f.fields, row, values);
        if (!inner.ok()) return inner;
        out[f.key] = std::move(*inner);
        break;
      }
      case Field::From::member: {
        const Json& v = values[IndexOf(row, f.arg)];
        // The key must be tested first, since operator[] on a const JSON object has undefined
        // behaviour for a missing key. A missing member is sent as null and not left out.
        out[f.key] = v.contains(f.member) ? v[f.member] : Json(nullptr);
        break;
      }
      case Field::From::first_given: {
        // Starting from the last choice makes it the fallback. With keys "a" and "b", the values
        // "" and "7" give {"b": "7"}, while two empty values give {"b": ""}.
        const Field* chosen = &f.fields.back();
        for (const Field& c : f.fields) {
          if (!Empty(values[IndexOf(row, c.arg)])) {
            chosen = &c;
            break;
          }
        }
        // The chosen key is written even when its value is empty; an omission rule set on a choice
        // is not consulted.
        out[chosen->key] = values[IndexOf(row, chosen->arg)];
        break;
      }
      case Field::From::arg: {
        const Json& v = values[IndexOf(row, f.arg)];
        if (LeftOut(f.omit, v)) break;
        // Omission is decided first, so null_when_empty matters only for a key that stays: an
        // empty text then goes out as null under its key.
        out[f.key] = (f.null_when_empty && Empty(v)) ? Json(nullptr) : v;
        break;
      }
    }
  }
  return out;
}

// Runs one call: converts all arguments, then builds the body, then the path and query, then
// sends. A bad argument returns before anything has been sent.
Result<std::string> Run(const Compiled& c, const Context& ctx, const Json& args) {
  const Row& row = c.row;
  // This comes before the loop because the loop indexes args at each position the row declares.
  ORVY_TRY(WantArgs(row.name, args, row.args.size()));
  std::vector<Json> values;
  values.reserve(row.args.size());
  for (size_t i = 0; i < row.args.size(); ++i) {
    Result<Json> v = Convert(row.args[i].type, args[i]);
    if (!v.ok()) return ArgError(row.name, i, row.args[i].name, v.error());
    // Convert has made sure the value is a text, so get<std::string> cannot throw here. A text
    // outside the list gets the refusal alone, without the operation and argument names that
    // ArgError receives.
    if (const Arg& a = row.args[i]; a.type == ArgType::choice &&
                                    std::find(a.choices.begin(), a.choices.end(), v->get<std::string>()) == a.choices.end()) {
      return Error(a.refusal);
    }
    // An empty segment would make "a//b", which path cleaning folds into another route.
    if (c.in_path[i] && v->is_string() && v->get_ref<const std::string&>().empty()) {
      return ArgError(row.name, i, row.args[i].name, Error("must not be empty"));
    }
    values.push_back(std::move(*v));
  }

  std::optional<Json> body;
  switch (row.body) {
    case BodyMode::none:
    case BodyMode::picture:
      break;
    case BodyMode::object:
    case BodyMode::object_or_none: {
      Result<Json> obj = BuildObject(row.fields, row, values);
      if (!obj.ok()) return obj.error();
      // With object_or_none and every field left out, body stays unset and REST is called without
      // one; BodyMode::object would send {}.
      if (row.body == BodyMode::object || !obj->empty()) body = std::move(*obj);
      break;
    }
    case BodyMode::whole:
      body = values[c.body_arg];
      break;
  }

  // Starts as a success with empty text, which is what a gateway frame that was sent leaves as its
  // answer.
  Result<std::string> answer = std::string();
  if (row.method.empty()) {
    // A frame always carries an object or value: when no body was built, {} is sent.
    Status sent = ctx.core->GatewaySend(row.target, body ? *body : Json::object());
    if (!sent.ok()) answer = std::move(sent).error();
  } else {
    std::string path;
    // Each argument is escaped on its own, so a "/" inside a value cannot split the segment, while
    // the slashes of the literals stay as they are.
    for (const Piece& p : c.path) path += p.arg < 0 ? p.literal : core::EscapePathSegment(TextOf(values[p.arg]));
    std::string query;
    for (size_t i = 0; i < row.query.size(); ++i) {
      const QueryKey& k = row.query[i];
      std::string value;
      if (k.constant) {
        value = *k.constant;
      } else {
        const Json& v = values[c.query_args[i]];
        // Skipping happens before the "&" is added, so omitted keys leave no stray separator.
        // Limit 50 with before "0" under empty_or_zero gives "limit=50"; with before "7" it gives
        // "limit=50&before=7".
        if (LeftOut(k.omit, v)) continue;
        value = TextOf(v);
      }
      if (!query.empty()) query += '&';
      query += k.key + "=" + core::EscapeQueryValue(value);
    }
    // With QMark::always the path ends in a bare "?" when every key was left out; a row that
    // declares no keys never gets one.
    if (!query.empty() || (!row.query.empty() && row.qmark == QMark::always)) path += "?" + query;

    if (row.body == BodyMode::picture) {
      // Convert checked only that the picture is a text, so broken base64 is found here and
      // returned before the upload starts.
      Result<std::string> bytes = Base64Decode(values[c.body_arg].get<std::string>());
      if (!bytes.ok()) return bytes.error();
      answer = ctx.core->UploadBody(path, std::move(*bytes));
    } else {
      // Without a switch argument the first test fails and values is not indexed with -1.
      const std::string& method = c.switch_arg >= 0 && !values[c.switch_arg].get<bool>() ? row.off_method : row.method;
      answer = body ? ctx.core->REST(method, path, *body) : ctx.core->REST(method, path);
    }
  }

  // Compile refuses a row without an outcome, so the optional holds a value here. Quiet hides only
  // a failure of the send; argument and base64 errors have returned earlier.
  switch (*row.outcome) {
    case Outcome::answer:
      return answer;
    case Outcome::none:
      if (!answer.ok()) return answer;
      return std::string();
    case Outcome::quiet:
      return std::string();
  }
  return std::string();
}

// ---- The row as the table shows it -----------------------------------------------------

std::string OmitText(Omit omit) {
  switch (omit) {
    case Omit::never:
      return "";
    case Omit::empty:
      return " (left out when empty)";
    case Omit::empty_or_zero:
      return " (left out when \"\" or \"0\")";
    case Omit::not_positive:
      return " (left out when 0 or below)";
  }
  return "";
}

// Renders the body fields for Shape, calling itself for nested objects. The size test below works
// because out holds just "{" until the first field is written.
std::string FieldsText(const std::vector<Field>& fields, const Row& row) {
  std::string out = "{";
  for (const Field& f : fields) {
    if (out.size() > 1) out += ", ";
    // A choice has no key of its own, so it is written whole here and skips the key that the other
    // kinds begin with.
    if (f.from == Field::From::first_given) {
      std::string alternatives;
      for (const Field& c : f.fields) {
        alternatives += (alternatives.empty() ? "" : " or ") + ("\"" + c.key + "\": " + c.arg);
      }
      out += alternatives + " (the first whose value is not empty, else the last)";
      continue;
    }
    out += "\"" + f.key + "\": ";
    switch (f.from) {
      case Field::From::constant:
        out += f.constant.dump();
        break;
      case Field::From::list_of_arg:
        out += "[" + f.arg + "]";
        break;
      case Field::From::object:
        out += FieldsText(f.fields, row);
        break;
      case Field::From::member:
        out += f.arg + "." + f.member;
        break;
      case Field::From::first_given:
        break;  // written above
      case Field::From::arg:
        out += f.arg;
        if (ArgType t = row.args[IndexOf(row, f.arg)].type; t != ArgType::text && t != ArgType::id) {
          out += " (" + std::string(TypeName(t)) + ")";
        }
        out += OmitText(f.omit);
        if (f.null_when_empty) out += " (null when empty)";
        break;
    }
  }
  return out + "}";
}

// Describes a row in four lines: arguments, request or frame, body and result. It reads the same
// Row that Run executes, so the text follows a change to the row by itself.
std::vector<std::string> Shape(const Row& row) {
  std::vector<std::string> lines;
  std::string args = "args:";
  for (const Arg& a : row.args) {
    // "args:" is five characters long, so a longer text means an argument has been written and a
    // comma is due. A channel id, a text and an integer read "args: channel, before (text), limit
    // (integer)".
    args += (args.size() > 5 ? ", " : " ") + a.name;
    if (a.type == ArgType::choice) {
      std::string one_of;
      for (const std::string& c : a.choices) one_of += (one_of.empty() ? "" : " or ") + ("\"" + c + "\"");
      args += " (" + one_of + ", else " + Quote(a.refusal) + ")";
    } else if (a.type != ArgType::id) {
      args += " (" + std::string(TypeName(a.type)) + ")";
    }
  }
  if (row.args.empty()) args += " none";
  lines.push_back(args);

  if (row.method.empty()) {
    lines.push_back("gateway frame \"" + row.target + "\"");
  } else {
    std::string req = row.method + " " + row.target;
    if (!row.switch_arg.empty()) req = row.method + " (" + row.off_method + " when " + row.switch_arg + " is false) " + row.target;
    if (!row.query.empty()) {
      // "?" stands for a mark that is always written, "[?]" for one that depends on a key being
      // present.
      req += row.qmark == QMark::always ? "?" : "[?]";
      bool first = true;
      for (const QueryKey& k : row.query) {
        req += (first ? "" : "&") + k.key + "=" + (k.constant ? *k.constant : "{" + k.arg + "}");
        first = false;
      }
      for (const QueryKey& k : row.query) {
        if (k.omit != Omit::never) req += "; " + k.key + OmitText(k.omit);
      }
      if (row.qmark == QMark::when_any) req += "; \"?\" only before a key";
    }
    lines.push_back(req);
  }

  switch (row.body) {
    case BodyMode::none:
      lines.push_back("body: none");
      break;
    case BodyMode::object:
      lines.push_back("body: " + FieldsText(row.fields, row));
      break;
    case BodyMode::object_or_none:
      lines.push_back("body: " + FieldsText(row.fields, row) + ", or no body when every key is left out");
      break;
    case BodyMode::whole:
      lines.push_back("body: " + row.body_arg + " as it is");
      break;
    case BodyMode::picture:
      lines.push_back("body: the decoded bytes of " + row.body_arg + ", no content type");
      break;
  }
  switch (*row.outcome) {
    case Outcome::answer:
      lines.push_back("result: answer");
      break;
    case Outcome::none:
      lines.push_back("result: none");
      break;
    case Outcome::quiet:
      lines.push_back("result: nothing; a failure is not reported");
      break;
  }
  return lines;
}

}  // namespace

// ---- Row building ----------------------------------------------------------------------

Row& Row::Query(QMark mark, std::vector<QueryKey> keys) {
  // The setters return the row itself so that calls can be chained. They only store what they are
  // given; names and combinations are checked later in Compile.
  qmark = mark;
  query = std::move(keys);
  return *this;
}
Row& Row::Object(std::vector<Field> f) {
  // The body setters replace one another's mode, so the last one called on a row decides.
  body = BodyMode::object;
  fields = std::move(f);
  return *this;
}
Row& Row::ObjectOrNone(std::vector<Field> f) {
  body = BodyMode::object_or_none;
  fields = std::move(f);
  return *this;
}
Row& Row::Whole(std::string arg) {
  body = BodyMode::whole;
  body_arg = std::move(arg);
  return *this;
}
Row& Row::PictureBody(std::string arg) {
  body = BodyMode::picture;
  body_arg = std::move(arg);
  return *this;
}
Row& Row::OffMethod(std::string boolean_arg, std::string method) {
  switch_arg = std::move(boolean_arg);
  off_method = std::move(method);
  return *this;
}
Row& Row::Answer() {
  outcome = Outcome::answer;
  return *this;
}
Row& Row::None() {
  outcome = Outcome::none;
  return *this;
}
Row& Row::Quiet() {
  outcome = Outcome::quiet;
  return *this;
}

// Leaves the outcome unset on purpose of the check in Compile: a row must go on to call Answer,
// None or Quiet, or it aborts there.
Row Rest(std::string name, std::vector<Arg> args, std::string method, std::string path) {
  Row r;
  r.name = std::move(name);
  r.args = std::move(args);
  r.method = std::move(method);
  r.target = std::move(path);
  return r;
}

// Leaves method empty, which is how Compile, Run and Shape tell a gateway frame from a REST
// request.
Row Frame(std::string name, std::vector<Arg> args, std::string type) {
  Row r;
  r.name = std::move(name);
  r.args = std::move(args);
  r.target = std::move(type);
  return r;
}

std::string_view TypeName(ArgType type) {
  switch (type) {
    case ArgType::id:
      return "id";
    case ArgType::text:
      return "text";
    case ArgType::trimmed:
      return "text, trimmed";
    case ArgType::integer:
      return "integer";
    case ArgType::boolean:
      return "boolean";
    case ArgType::texts:
      return "list of texts";
    case ArgType::integers:
      return "list of integers";
    case ArgType::object:
      return "object";
    case ArgType::object_or_empty:
      return "object, {} for null";
    case ArgType::choice:
      return "one of a few texts";
    case ArgType::raw:
      return "raw JSON";
    case ArgType::picture:
      return "base64 picture";
    case ArgType::message:
      return "OutMessage";
    case ArgType::gif:
      return "GifPick";
  }
  return "?";
}

// Checks the row and resolves its names, then moves it into a shared Compiled. Checks that use a
// resolved position, such as the picture's type, must come after the lookup that sets it.
Op Compile(Row row) {
  if (!row.outcome) Malformed(row.name, "the row names no result");
  auto c = std::make_shared<Compiled>();
  c->in_path.assign(row.args.size(), false);
  if (!row.method.empty()) {
    if (row.target.rfind("/api/v1/", 0) != 0) Malformed(row.name, "a path begins /api/v1/");
    c->path = ParsePath(row);
    for (const Piece& p : c->path) {
      if (p.arg >= 0) c->in_path[p.arg] = true;
    }
  } else if (row.body == BodyMode::picture || !row.query.empty()) {
    Malformed(row.name, "a gateway frame has neither a query nor a picture");
  }
  for (const QueryKey& k : row.query) {
    if (k.constant) {
      // The placeholder keeps query_args in step with row.query: a constant followed by argument 2
      // gives {-1, 2}.
      c->query_args.push_back(-1);
      continue;
    }
    int arg = IndexOf(row, k.arg);
    if (!Scalar(row.args[arg].type)) Malformed(row.name, "a query takes texts and integers only");
    if (k.omit == Omit::not_positive && row.args[arg].type != ArgType::integer) {
      Malformed(row.name, "only an integer can be left out for not being positive");
    }
    c->query_args.push_back(arg);
  }
  CheckFields(row, row.fields);
  if (row.body == BodyMode::whole || row.body == BodyMode::picture) c->body_arg = IndexOf(row, row.body_arg);
  if (!row.switch_arg.empty()) {
    c->switch_arg = IndexOf(row, row.switch_arg);
    if (row.args[c->switch_arg].type != ArgType::boolean) Malformed(row.name, "a method is switched by a boolean");
    if (row.method.empty() || row.off_method.empty() || row.body == BodyMode::picture) {
      Malformed(row.name, "only a REST request without a picture switches its method");
    }
  }
  if (row.body == BodyMode::picture) {
    if (row.method != "PUT") Malformed(row.name, "a picture goes up with PUT");
    if (row.args[c->body_arg].type != ArgType::picture) Malformed(row.name, "the picture argument is not base64");
  }

  Op op;
  // The name is copied before the next line moves the row away.
  op.name = row.name;
  c->row = std::move(row);
  // Both callbacks hold the shared pointer, so the compiled row lives as long as either of them
  // does.
  op.shape = [c] { return Shape(c->row); };
  op.run = [c](const Context& ctx, const Json& args) { return Run(*c, ctx, args); };
  return op;
}

}  // namespace orvy::shell::ops
