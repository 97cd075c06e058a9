#pragma once
// The owners of a tree's children. `Box<T>` owns one child (an expression's operand, a
// statement's nested record), `MaybeBox<T>` an optional one, and `Nodes<T>` a list of children
// of the tree's own type (a call's arguments, a block's statements). They behave like values:
// copying one copies the children, so two trees never share a node.
//
// Trees may nest as deep as the program text makes them, and copying, comparing and destroying
// a tree recurse along its nesting through these owners; each guards that recursion
// (`platform/stack_guard.hpp`), so a tree of any depth is copied, compared and destroyed on any
// thread. A destructor never throws: when the stack for a child's destruction cannot be had, the
// child is left undestroyed (its memory kept until the process ends) rather than overflowing the
// stack.
//
// An owner given a new child takes it before it drops the old one, so that a rewrite may move a
// part of the old child into its place (`e.child = std::move(e.child->child)`).

#include <initializer_list>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "platform/stack_guard.hpp"

namespace vorn::platform {

namespace detail {

// Destroys the child `p` owns where the stack holds it; leaks it when no stack can be had.
template <class T>
void drop_child(std::unique_ptr<T>& p) noexcept {
    if (!p) return;
    if (!drop_with_stack([&p]() noexcept { p.reset(); })) (void)p.release();
}

template <class T>
std::unique_ptr<T> copy_child(const T& v) {
    return with_stack([&v] { return std::make_unique<T>(v); });
}

// The owner of one boxed child, or of none: copied deeply, compared and destroyed with the stack
// guarded. `Box` and `MaybeBox` hold one.
template <class T>
class Child {
public:
    Child() = default;
    explicit Child(std::unique_ptr<T> p) noexcept : p_(std::move(p)) {}
    Child(const Child& other) : p_(other.p_ ? copy_child(*other.p_) : nullptr) {}
    Child(Child&&) noexcept = default;
    Child& operator=(const Child& other) {
        if (this != &other) take(other.p_ ? copy_child(*other.p_) : nullptr);
        return *this;
    }
    Child& operator=(Child&& other) noexcept {
        // The source's child is moved into the parameter, and so out of the source, before the
        // old child (which may hold the source) is dropped.
        if (this != &other) take(std::move(other.p_));
        return *this;
    }
    ~Child() { drop_child(p_); }

    // Holds `next` in place of the child held now, which is dropped after.
    void take(std::unique_ptr<T> next) noexcept {
        std::unique_ptr<T> old = std::exchange(p_, std::move(next));
        drop_child(old);
    }

    T* get() const { return p_.get(); }

    friend bool operator==(const Child& a, const Child& b) {
        if (!a.p_ || !b.p_) return !a.p_ && !b.p_;
        return with_stack([&] { return *a.p_ == *b.p_; });
    }

private:
    std::unique_ptr<T> p_;
};

}  // namespace detail

template <class T>
class Box {
public:
    Box() : child_(std::make_unique<T>()) {}
    Box(T value) : child_(std::make_unique<T>(std::move(value))) {}  // NOLINT: implicit by design

    T& operator*() { return *child_.get(); }
    const T& operator*() const { return *child_.get(); }
    T* operator->() { return child_.get(); }
    const T* operator->() const { return child_.get(); }
    T* get() { return child_.get(); }
    const T* get() const { return child_.get(); }

    friend bool operator==(const Box& a, const Box& b) { return a.child_ == b.child_; }

private:
    detail::Child<T> child_;
};

// `MaybeBox<T>`: an optional child of a tree, owned and deep-copied like `Box<T>`. Used where a
// record must hold an optional child of a type that is still incomplete at that point.
template <class T>
class MaybeBox {
public:
    MaybeBox() = default;
    MaybeBox(std::nullopt_t) {}  // NOLINT: implicit by design
    MaybeBox(T value) : child_(std::make_unique<T>(std::move(value))) {}  // NOLINT

    bool has_value() const { return child_.get() != nullptr; }
    explicit operator bool() const { return child_.get() != nullptr; }
    T& operator*() { return *child_.get(); }
    const T& operator*() const { return *child_.get(); }
    T* operator->() { return child_.get(); }
    const T* operator->() const { return child_.get(); }
    // The child, or nullptr when absent.
    const T* get() const { return child_.get(); }
    T* get() { return child_.get(); }
    void reset() { child_.take(nullptr); }

    friend bool operator==(const MaybeBox& a, const MaybeBox& b) { return a.child_ == b.child_; }

private:
    detail::Child<T> child_;
};

// `Nodes<T>`: children of the tree's own type, in order: a vector whose copying, comparing and
// destruction guard the recursion into the children.
template <class T>
class Nodes : public std::vector<T> {
    using Base = std::vector<T>;

public:
    using Base::Base;
    Nodes() = default;
    Nodes(Base v) noexcept : Base(std::move(v)) {}  // NOLINT: implicit by design
    Nodes(const Nodes& other) : Base(with_stack([&other] { return Base(other); })) {}
    Nodes(Nodes&&) noexcept = default;
    Nodes& operator=(const Nodes& other) {
        if (this != &other) *this = Nodes(other);
        return *this;
    }
    Nodes& operator=(Nodes&& other) noexcept {
        // The source's children are taken out of it before the old ones (which may hold it) are
        // dropped.
        if (this != &other) *this = Base(std::move(static_cast<Base&>(other)));
        return *this;
    }
    Nodes& operator=(Base other) noexcept {
        static_cast<Base&>(*this).swap(other);
        drop(other);
        return *this;
    }
    Nodes& operator=(std::initializer_list<T> list) { return *this = Base(list); }
    ~Nodes() { drop(*this); }

    friend bool operator==(const Nodes& a, const Nodes& b) {
        return with_stack([&] { return static_cast<const Base&>(a) == static_cast<const Base&>(b); });
    }

private:
    static void drop(Base& list) noexcept {
        if (list.empty()) return;
        if (drop_with_stack([&list]() noexcept { list.clear(); })) return;
        // No stack for the children: they are moved, undestroyed, into a list that is never
        // destroyed (their memory kept until the process ends), which needs no allocation.
        union Kept {
            Base list;
            Kept() {}
            ~Kept() {}
        } kept;
        new (&kept.list) Base(std::move(list));
    }
};

}  // namespace vorn::platform
