// Typed binders: an operation that forwards to one call takes the page's positional
// arguments as the C++ parameters of a function (after the Context) and its return value as
// the page's result.
//
//   Bind("Login", {"server", "username", "password"}, "sign-in with the device name",
//        [](const Context& c, std::string server, std::string user, std::string password) {
//          return AsAnswer(c.core->Login(server, user, password, kDeviceName));
//        })
//
// Each parameter type needs a PageType (args.h) to read it; a wrong count or a value of the
// wrong type fails with an error naming the argument, before the function runs. What the
// function returns reaches the page as:
//   void, Status              nothing (null), or the error
//   Result<T>                 the error, or T as below
//   RawJSON                   the text as it is (the service's answer)
//   std::string / bool / int64_t / Json   that JSON value
#pragma once

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "shell/ops/args.h"
#include "shell/ops/registry.h"

namespace orvy::core {
struct SignInAnswer;
}

namespace orvy::shell::ops {

// JSON text that goes to the page as it is: the service's answer.
struct RawJSON {
  std::string text;
};

Result<RawJSON> AsAnswer(Result<std::string> answer);
// A sign-in's answer; when adopting its session failed, that error.
Result<RawJSON> AsAnswer(core::SignInAnswer answer);

// The page's form of a result.
Result<std::string> ToPage(Status s);
Result<std::string> ToPage(RawJSON raw);
Result<std::string> ToPage(const std::string& text);
Result<std::string> ToPage(bool b);
Result<std::string> ToPage(int64_t n);
Result<std::string> ToPage(const Json& value);
template <class T>
Result<std::string> ToPage(Result<T> r) {
  if (!r.ok()) return std::move(r).error();
  return ToPage(std::move(*r));
}

namespace bind_detail {

template <class F>
struct Signature : Signature<decltype(&F::operator())> {};
template <class C, class R, class... A>
struct Signature<R (C::*)(const Context&, A...) const> {
  using Return = R;
  using Params = std::tuple<std::decay_t<A>...>;
};

template <class R, class... A, class F, size_t... I>
Result<std::string> Invoke(const std::string& op, const std::vector<std::string>& names, const F& fn,
                           const Context& ctx, const Json& args, std::tuple<A...>*, std::index_sequence<I...>) {
  ORVY_TRY(WantArgs(op, args, sizeof...(A)));
  std::tuple<Result<A>...> read{ReadArg<A>(op, args, I, names[I])...};
  std::optional<Error> failed;
  ((failed || std::get<I>(read).ok() || (failed = std::get<I>(read).error(), true)), ...);
  if (failed) return *failed;
  if constexpr (std::is_void_v<R>) {
    fn(ctx, std::move(*std::get<I>(read))...);
    return std::string();
  } else {
    return ToPage(fn(ctx, std::move(*std::get<I>(read))...));
  }
}

template <class... A>
std::string Names(const std::vector<std::string>& names, std::tuple<A...>*) {
  std::string out = "args:";
  size_t i = 0;
  ((out += std::string(i == 0 ? " " : ", ") + names[i] + " (" + std::string(PageType<A>::kName) + ")", ++i), ...);
  if (i == 0) out += " none";
  return out;
}

}  // namespace bind_detail

// `does` says in a few words what the operation does, for the table; `result` what the page
// gets ("answer", "none", "text", ...).
template <class F>
Op Bind(std::string name, std::vector<std::string> arg_names, std::string does, std::string result, F fn) {
  using Sig = bind_detail::Signature<F>;
  using Params = typename Sig::Params;
  if (arg_names.size() != std::tuple_size_v<Params>) {
    std::fprintf(stderr, "page operation %s: %zu argument names for %zu parameters\n", name.c_str(),
                 arg_names.size(), std::tuple_size_v<Params>);
    std::abort();
  }
  Op op;
  op.name = name;
  op.shape = [names = arg_names, does = std::move(does), result = std::move(result)] {
    return std::vector<std::string>{bind_detail::Names(names, static_cast<Params*>(nullptr)), does,
                                    "result: " + result};
  };
  op.run = [name, names = std::move(arg_names), fn = std::move(fn)](const Context& ctx, const Json& args) {
    return bind_detail::Invoke<typename Sig::Return>(name, names, fn, ctx, args, static_cast<Params*>(nullptr),
                                                     std::make_index_sequence<std::tuple_size_v<Params>>{});
  };
  return op;
}

}  // namespace orvy::shell::ops
