// Errors are values: an Error carries a chain of messages, outermost context first, and every
// fallible function returns Result<T> (or Status for no value). Nothing below main prints errors.
// An error may also carry what its command prints on standard output before it ends: a partial
// result the user needs to recover (the dispatcher prints it). Callers that must tell one failure
// from another read its kind, set where the error is raised and kept by every added context; the
// messages are for people only.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tandrel {

// What went wrong, for the few callers whose next step or exit status depends on it.
enum class ErrorKind {
  other,
  // A request went out without a whole answer coming back: the platform may have acted on it.
  answer_lost,
  // A task the command waited for ended without success.
  task_failed,
  // A wait reached its time limit.
  timed_out,
  // An input file larger than its reader accepts.
  too_large,
  // The portrait geometry check refused the aligned image (exit status 2).
  portrait_geometry,
};

class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::other) : kind_(kind) {
    chain_.push_back(std::move(message));
  }

  // Adds an outer context message in front of the chain.
  Error& context(std::string outer) & {
    chain_.insert(chain_.begin(), std::move(outer));
    return *this;
  }
  Error&& context(std::string outer) && {
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
  }

  ErrorKind kind() const { return kind_; }
  // For a layer that turns a failure of one of its own steps into a failure of another kind (a
  // lost answer of a token refresh is no lost answer of the request it came before).
  Error& with_kind(ErrorKind kind) & {
    kind_ = kind;
    return *this;
  }
  Error&& with_kind(ErrorKind kind) && {
    kind_ = kind;
    return std::move(*this);
  }

  // Messages from the outermost context to the innermost cause.
  const std::vector<std::string>& chain() const { return chain_; }
  const std::string& outermost() const { return chain_.front(); }
  const std::string& innermost() const { return chain_.back(); }
  // The whole chain joined by ": ".
  std::string full() const {
    std::string out;
    for (const auto& m : chain_) {
      if (!out.empty()) out += ": ";
      out += m;
    }
    return out;
  }

  // The text printed on standard output before the error line; added contexts keep it.
  const std::string& output() const { return output_; }
  Error&& with_output(std::string text) && {
    output_ = std::move(text);
    return std::move(*this);
  }

 private:
  std::vector<std::string> chain_;
  std::string output_;
  ErrorKind kind_ = ErrorKind::other;
};

// Builds an error whose cause chain is `cause` with `message` as the new outermost context.
inline Error error_with_cause(std::string message, Error cause) { return std::move(cause).context(std::move(message)); }

template <class T>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::decay_t<T>, Error>, "Result<Error> is not meaningful");

 public:
  using value_type = T;

  template <class U = T,
            class = std::enable_if_t<std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Error> &&
                                     !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& value) : state_(std::in_place_index<0>, std::forward<U>(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(state_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(state_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(state_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& {
    assert(!ok());
    return std::get<1>(state_);
  }
  Error&& error() && {
    assert(!ok());
    return std::get<1>(std::move(state_));
  }

  // On failure, adds an outer context message; success passes through unchanged.
  Result context(std::string outer) && {
    if (!ok()) std::get<1>(state_).context(std::move(outer));
    return std::move(*this);
  }
  // Like context(), but the message is built only on failure.
  template <class F>
  Result with_context(F&& make_message) && {
    if (!ok()) std::get<1>(state_).context(make_message());
    return std::move(*this);
  }

 private:
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const& {
    assert(!ok());
    return *error_;
  }
  Error&& error() && {
    assert(!ok());
    return std::move(*error_);
  }

  Result context(std::string outer) && {
    if (error_) error_->context(std::move(outer));
    return std::move(*this);
  }
  template <class F>
  Result with_context(F&& make_message) && {
    if (error_) error_->context(make_message());
    return std::move(*this);
  }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

inline Status ok_status() { return {}; }

}  // namespace tandrel

#define TANDREL_CONCAT_INNER(a, b) a##b
#define TANDREL_CONCAT(a, b) TANDREL_CONCAT_INNER(a, b)

// TRY(expr): returns the error of a failed Result/Status from the enclosing function.
#define TRY(...)                                                             \
  do {                                                                       \
    auto&& tandrel_try_result_ = (__VA_ARGS__);                              \
    if (!tandrel_try_result_) return std::move(tandrel_try_result_).error(); \
  } while (false)

// TRY_ASSIGN(decl, expr): `decl = value` on success, returns the error otherwise.
#define TRY_ASSIGN(decl, ...) TRY_ASSIGN_IMPL(TANDREL_CONCAT(tandrel_try_value_, __LINE__), decl, __VA_ARGS__)
#define TRY_ASSIGN_IMPL(tmp, decl, ...)    \
  auto tmp = (__VA_ARGS__);                \
  if (!tmp) return std::move(tmp).error(); \
  decl = std::move(tmp).value()
