// Error values shared by every component of the node.
//
// An `Error` is either empty (success) or a shared, immutable node holding its
// full text, an optional cause and an optional kind. Errors are returned, never
// thrown across components.
//
//   - `Error::New("text")` makes a fresh error; keep one as a `static const` to
//     get a sentinel that callers recognise by identity with `Is`.
//   - `Error::Wrap("context: ", cause)` makes an error whose text is the context
//     followed by the cause's text, keeping the cause attached. The separator is
//     part of the context, because the node uses ": ", ", " and other
//     separators depending on the call site.
//   - A package that needs an error carrying a value (a DNS response code, for
//     example) derives from `ErrorNode` and builds the error with `Error::Make`.
//     `As<T>()` looks at the outermost node only; `Find<T>()` walks the chain.
//
// Thread-safety: an Error is an immutable value; copies may be used from any
// thread at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace vantor {

class ErrorNode {
 public:
  ErrorNode(std::string text, std::shared_ptr<const ErrorNode> cause)
      : text_(std::move(text)), cause_(std::move(cause)) {}
  virtual ~ErrorNode() = default;

  const std::string& text() const { return text_; }
  const std::shared_ptr<const ErrorNode>& cause() const { return cause_; }

 private:
  std::string text_;
  std::shared_ptr<const ErrorNode> cause_;
};

class [[nodiscard]] Error {
 public:
  Error() = default;  // success

  static Error New(std::string text) {
    return Error(std::make_shared<const ErrorNode>(std::move(text), nullptr));
  }
  // The text is `context` immediately followed by the cause's text.
  static Error Wrap(std::string_view context, const Error& cause) {
    std::string text(context);
    text += cause.text();
    return Error(std::make_shared<const ErrorNode>(std::move(text), cause.node_));
  }
  // An error of a derived node kind, e.g. Error::Make<derror::CodeNode>(...).
  template <class Node, class... Args>
  static Error Make(Args&&... args) {
    return Error(std::make_shared<const Node>(std::forward<Args>(args)...));
  }

  bool ok() const { return node_ == nullptr; }
  explicit operator bool() const { return node_ != nullptr; }  // true on failure

  // The full text; empty for success.
  const std::string& text() const {
    static const std::string kEmpty;
    return node_ ? node_->text() : kEmpty;
  }
  // The attached cause (success when there is none).
  Error Unwrap() const { return node_ ? Error(node_->cause()) : Error(); }

  // True when `target` is this error or one of its causes, compared by identity.
  bool Is(const Error& target) const {
    if (!target.node_) return !node_;
    for (const ErrorNode* n = node_.get(); n != nullptr; n = n->cause().get()) {
      if (n == target.node_.get()) return true;
    }
    return false;
  }
  // The outermost node as a T, or null.
  template <class T>
  const T* As() const {
    return dynamic_cast<const T*>(node_.get());
  }
  // The first node of the chain that is a T, or null.
  template <class T>
  const T* Find() const {
    for (const ErrorNode* n = node_.get(); n != nullptr; n = n->cause().get()) {
      if (auto* t = dynamic_cast<const T*>(n)) return t;
    }
    return nullptr;
  }
  const std::shared_ptr<const ErrorNode>& node() const { return node_; }

  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  explicit Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {}
  std::shared_ptr<const ErrorNode> node_;
};

// A value or an error. Not std::expected: clang 14 cannot use GCC 12's.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {}  // NOLINT: implicit on purpose

  // No conversion to bool: an Error converts to true on failure, and a
  // Result that did the opposite would read the same test two ways. Ask
  // ok() instead.
  bool ok() const { return v_.index() == 0; }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The error; success when the result holds a value.
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace vantor
