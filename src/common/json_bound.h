// JSON from outside (the service, the page, files on disk) parsed with a bound on
// nesting and in time linear in its size. The parser itself does not recurse, but
// copying a value and encoding it recurse once per level, so a document nested tens of
// thousands deep (a few hundred KB of brackets) would run a thread out of stack long
// after it was parsed. And a key-ordered object looks each new key up among those it
// already holds, so an object of n keys costs n²/2 comparisons when built the ordinary
// way: 200,000 keys (2 MB) keep a core busy for half a minute. Every parse of outside
// JSON goes through here: a document nested deeper than the bound is refused like text
// that is not JSON, and an object's keys are found through an index once it grows past a
// few, so building costs the same per key whatever the object's size. The index hashes
// under a key of this process (common/keyed_hash.h): with the standard string hash, keys
// made to share its value would make it one long chain, quadratic again.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/keyed_hash.h"

namespace orvy {

// The index of a wide object's keys: key -> place among its members.
using JsonKeyIndex = std::unordered_map<std::string, std::size_t, KeyedStringHash, std::equal_to<>>;

// Arrays and objects nested in one another, the outermost counted: far deeper than
// anything the service, the page or the settings hold.
inline constexpr int kJsonDepthLimit = 128;

// Builds a value from nlohmann's SAX events as its own parser would (a repeated key keeps
// its first place and takes the last value), refusing nesting deeper than
// kJsonDepthLimit. A builder that treats some values its own way derives from it and
// hides the event it changes.
template <class Json>
class JsonBuilder {
 public:
  using number_integer_t = typename Json::number_integer_t;
  using number_unsigned_t = typename Json::number_unsigned_t;
  using number_float_t = typename Json::number_float_t;
  using string_t = typename Json::string_t;
  using binary_t = typename Json::binary_t;

  Json root;
  bool deep = false;

  bool null() { return Put(Json(nullptr)); }
  bool boolean(bool v) { return Put(Json(v)); }
  bool number_integer(number_integer_t v) { return Put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return Put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return Put(Json(v)); }
  bool string(string_t& v) { return Put(Json(std::move(v))); }
  bool binary(binary_t&) { return false; }  // JSON text holds none
  bool start_object(std::size_t) { return Open(Json(Json::value_t::object)); }
  bool key(string_t& k) {
    open_.back().key = std::move(k);
    return true;
  }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) { return Open(Json(Json::value_t::array)); }
  bool end_array() { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 protected:
  bool Put(Json v) {
    Place(std::move(v));
    return true;
  }

 private:
  // Up to this many keys an object is searched from end to end; beyond, through an index.
  static constexpr std::size_t kScanKeys = 16;

  struct Container {
    Json* value;
    string_t key;        // the key of the next member
    JsonKeyIndex index;  // once past kScanKeys
  };

  Json* Place(Json v) {
    if (open_.empty()) {
      root = std::move(v);
      return &root;
    }
    Container& c = open_.back();
    if (c.value->is_array()) {
      c.value->push_back(std::move(v));
      return &c.value->back();
    }
    auto& object = c.value->template get_ref<typename Json::object_t&>();
    if constexpr (requires { typename Json::object_t::Container; }) {
      // A key-ordered object: its members are a vector, appended to directly.
      auto& items = static_cast<typename Json::object_t::Container&>(object);
      std::size_t at = items.size();
      if (items.size() <= kScanKeys) {
        for (std::size_t i = 0; i < items.size(); ++i) {
          if (items[i].first == c.key) at = i;
        }
      } else {
        if (c.index.empty()) {
          for (std::size_t i = 0; i < items.size(); ++i) c.index.emplace(items[i].first, i);
        }
        if (auto it = c.index.find(c.key); it != c.index.end()) at = it->second;
      }
      if (at < items.size()) {
        items[at].second = std::move(v);
        return &items[at].second;
      }
      if (!c.index.empty()) c.index.emplace(c.key, items.size());
      items.emplace_back(std::move(c.key), std::move(v));
      return &items.back().second;
    } else {
      Json& slot = object[std::move(c.key)];
      slot = std::move(v);
      return &slot;
    }
  }
  bool Open(Json empty) {
    if (open_.size() >= static_cast<std::size_t>(kJsonDepthLimit)) {
      deep = true;
      return false;
    }
    Json* placed = Place(std::move(empty));
    open_.push_back(Container{placed, {}, {}});
    return true;
  }
  bool Close() {
    open_.pop_back();
    return true;
  }

  std::vector<Container> open_;  // the containers being filled, outermost first
};

// One JSON value and nothing but white space around it; otherwise a discarded value
// (is_discarded()), and *too_deep tells whether the nesting was the reason. Nothing
// below the bound is built, so a refused document costs no memory beyond its text.
template <class Json>
Json ParseJsonBounded(std::string_view text, bool* too_deep = nullptr) {
  JsonBuilder<Json> builder;
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const std::exception&) {
    ok = false;
  }
  if (too_deep) *too_deep = builder.deep;
  if (!ok) return Json(Json::value_t::discarded);
  return std::move(builder.root);
}

}  // namespace orvy
