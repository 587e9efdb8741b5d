// Declarative rows: an operation that is exactly one REST request (or one gateway frame),
// written as its page contract reads. A row names its positional arguments and their types,
// the method, a path template whose "{name}" pieces are arguments escaped as one path segment
// each (dot-only segments too; an empty one is refused), the query keys in the order they are written with the rule
// that leaves each out, the body, and what reaches the page.
//
//   Rest("Messages", {Id("channel"), Text("before"), Int("limit")},
//        "GET", "/api/v1/channels/{channel}/messages")
//       .Query(QMark::when_any, {Q("limit"), Q("before", Omit::empty_or_zero)})
//       .Answer()
//
// A row that does not hold together (an unknown argument name, a list in a path, a picture
// sent with another method than PUT) aborts at start-up; the registry is built before the
// first call.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "shell/ops/registry.h"

namespace orvy::shell::ops {

// What the page sends for each argument.
enum class ArgType {
  id,        // text: an identifier of the service, a decimal number written as text
  text,      // text
  trimmed,   // text with Unicode white space removed from both ends first
  integer,   // a signed 64-bit number
  boolean,   // true or false
  texts,     // a list of texts (null reads as an empty list)
  integers,  // a list of integers
  object,    // a JSON object, passed on unchanged
  object_or_empty,  // as object, but null reads as {}
  raw,       // any JSON value, passed on unchanged
  picture,   // standard base64 text (padded, "+" and "/"), decoded strictly before sending
  message,   // an OutMessage object, re-written in its fixed key order
  gif,       // a GifPick object
  choice,    // text that must be one of a fixed few (case-sensitive)
};

struct Arg {
  std::string name;
  ArgType type;
  // ArgType::choice: the texts taken, and the whole error for any other.
  std::vector<std::string> choices = {};
  std::string refusal = {};
};
inline Arg Id(std::string name) { return {std::move(name), ArgType::id}; }
inline Arg Text(std::string name) { return {std::move(name), ArgType::text}; }
inline Arg Trimmed(std::string name) { return {std::move(name), ArgType::trimmed}; }
inline Arg Int(std::string name) { return {std::move(name), ArgType::integer}; }
inline Arg Bool(std::string name) { return {std::move(name), ArgType::boolean}; }
inline Arg Texts(std::string name) { return {std::move(name), ArgType::texts}; }
inline Arg Ints(std::string name) { return {std::move(name), ArgType::integers}; }
inline Arg Obj(std::string name) { return {std::move(name), ArgType::object}; }
inline Arg ObjOrEmpty(std::string name) { return {std::move(name), ArgType::object_or_empty}; }
inline Arg Raw(std::string name) { return {std::move(name), ArgType::raw}; }
inline Arg Picture(std::string name) { return {std::move(name), ArgType::picture}; }
inline Arg Message(std::string name) { return {std::move(name), ArgType::message}; }
inline Arg Gif(std::string name) { return {std::move(name), ArgType::gif}; }
// Checked before anything is decoded or sent; the refusal is the page's whole error.
inline Arg OneOf(std::string name, std::vector<std::string> choices, std::string refusal) {
  return {std::move(name), ArgType::choice, std::move(choices), std::move(refusal)};
}

// When a value is left out of a query or a body.
enum class Omit {
  never,          // always written, also when empty
  empty,          // left out when "", false, 0, an empty list or an empty object
  empty_or_zero,  // a text left out when "" or "0"
  not_positive,   // an integer left out when 0 or below
};

// Where the "?" before a query goes: written also when every key was left out, or only when
// at least one key has a value.
enum class QMark { always, when_any };

struct QueryKey {
  std::string key;
  std::string arg;  // the argument whose value is sent
  Omit omit = Omit::never;
  std::optional<std::string> constant;  // a fixed value instead of an argument
};
// A key whose argument has the same name, or another one.
inline QueryKey Q(std::string key, Omit omit = Omit::never) { return {key, key, omit, {}}; }
inline QueryKey Q(std::string key, std::string arg, Omit omit = Omit::never) {
  return {std::move(key), std::move(arg), omit, {}};
}
inline QueryKey QConst(std::string key, std::string value) { return {std::move(key), {}, Omit::never, value}; }

// One key of a body object.
struct Field {
  enum class From { arg, constant, list_of_arg, object, member, first_given };
  std::string key;
  From from = From::arg;
  std::string arg;
  Omit omit = Omit::never;
  bool null_when_empty = false;  // an empty text is sent as null
  Json constant;
  std::vector<Field> fields;  // From::object: the keys of the inner object; From::first_given: the choices
  std::string member;  // From::member: the key of the argument's object whose value is sent
};
inline Field F(std::string key, Omit omit = Omit::never) {
  return {key, Field::From::arg, key, omit, false, {}, {}, {}};
}
inline Field F(std::string key, std::string arg, Omit omit = Omit::never) {
  return {std::move(key), Field::From::arg, std::move(arg), omit, false, {}, {}, {}};
}
inline Field NullWhenEmpty(std::string key, std::string arg) {
  return {std::move(key), Field::From::arg, std::move(arg), Omit::never, true, {}, {}, {}};
}
inline Field Const(std::string key, Json value) {
  return {std::move(key), Field::From::constant, {}, Omit::never, false, std::move(value), {}, {}};
}
// A list that holds the one argument.
inline Field ListOf(std::string key, std::string arg) {
  return {std::move(key), Field::From::list_of_arg, std::move(arg), Omit::never, false, {}, {}, {}};
}
inline Field Nested(std::string key, std::vector<Field> fields) {
  return {std::move(key), Field::From::object, {}, Omit::never, false, {}, std::move(fields), {}};
}
// One value of an object argument: Member("content", "pick", "url").
inline Field Member(std::string key, std::string arg, std::string member) {
  return {std::move(key), Field::From::member, std::move(arg), Omit::never, false, {}, {}, std::move(member)};
}
// Exactly one of the keys: the first whose argument is not empty, else the last.
inline Field FirstGiven(std::vector<Field> choices) {
  return {"", Field::From::first_given, {}, Omit::never, false, {}, std::move(choices), {}};
}

enum class BodyMode {
  none,            // no body at all (no content type either)
  object,          // a JSON object of the fields; {} when there are none
  object_or_none,  // as object, but no body at all when every field was left out
  whole,           // the argument's JSON value itself (the page's object, an OutMessage)
  picture,         // the argument's decoded bytes, PUT without a content type
};

// What reaches the page.
enum class Outcome {
  answer,  // the service's JSON answer, unchanged
  none,    // only success or failure
  quiet,   // nothing, not even a failure
};

struct Row {
  std::string name;
  std::vector<Arg> args;
  std::string method;  // empty for a gateway frame
  std::string target;  // the path template, or the frame's type
  QMark qmark = QMark::when_any;
  std::vector<QueryKey> query;
  BodyMode body = BodyMode::none;
  std::vector<Field> fields;
  std::string body_arg;  // BodyMode::whole and BodyMode::picture
  // A switch between two requests on one path: when the boolean argument is false the
  // request goes with off_method instead (PUT to set, DELETE to clear).
  std::string switch_arg;
  std::string off_method;
  std::optional<Outcome> outcome;

  Row& Query(QMark mark, std::vector<QueryKey> keys);
  Row& Object(std::vector<Field> f = {});
  Row& ObjectOrNone(std::vector<Field> f);
  Row& Whole(std::string arg);
  Row& PictureBody(std::string arg);
  Row& OffMethod(std::string boolean_arg, std::string method);
  Row& Answer();
  Row& None();
  Row& Quiet();
};

// One REST request through the Core's REST (or UploadBody for a picture).
Row Rest(std::string name, std::vector<Arg> args, std::string method, std::string path);
// One gateway frame {"t": type, "d": body} through the Core's GatewaySend.
Row Frame(std::string name, std::vector<Arg> args, std::string type);

// The operation of a row; aborts when the row does not hold together.
Op Compile(Row row);

// How an argument type reads in the table.
std::string_view TypeName(ArgType type);

}  // namespace orvy::shell::ops
