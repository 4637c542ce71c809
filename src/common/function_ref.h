// A non-owning reference to a callable, for handing a lambda to code that is
// not a template (no allocation, no copy of the callable).
#pragma once

#include <type_traits>
#include <utility>

namespace tavrin::jsonr {

// Valid only while the callable lives: pass it down, never keep it. Keeps the
// record machinery out of headers: templates wrap a callable in a FunctionRef
// and hand it to non-template code.
template <class Sig>
class FunctionRef;
template <class R, class... A>
class FunctionRef<R(A...)> {
 public:
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, FunctionRef>>>
  FunctionRef(F&& f)  // NOLINT: implicit by design
      : obj_(const_cast<void*>(static_cast<const void*>(&f))), call_([](void* o, A... a) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(a)...);
        }) {}
  R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

 private:
  void* obj_;
  R (*call_)(void*, A...);
};

}  // namespace tavrin::jsonr
