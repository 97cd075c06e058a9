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

}  // namespace detail

template <class T>
class Box {
public:
    Box() : p_(std::make_unique<T>()) {}
    Box(T value) : p_(std::make_unique<T>(std::move(value))) {}  // NOLINT: implicit by design
    Box(const Box& other) : p_(detail::copy_child(*other.p_)) {}
    Box(Box&&) noexcept = default;
    Box& operator=(const Box& other) {
        if (this != &other) {
            auto copy = detail::copy_child(*other.p_);
            detail::drop_child(p_);
            p_ = std::move(copy);
        }
        return *this;
    }
    Box& operator=(Box&& other) noexcept {
        if (this != &other) {
            detail::drop_child(p_);
            p_ = std::move(other.p_);
        }
        return *this;
    }
    ~Box() { detail::drop_child(p_); }

    T& operator*() { return *p_; }
    const T& operator*() const { return *p_; }
    T* operator->() { return p_.get(); }
    const T* operator->() const { return p_.get(); }
    T* get() { return p_.get(); }
    const T* get() const { return p_.get(); }

    friend bool operator==(const Box& a, const Box& b) {
        return with_stack([&] { return *a.p_ == *b.p_; });
    }

private:
    std::unique_ptr<T> p_;
};

// `MaybeBox<T>`: an optional child of a tree, owned and deep-copied like `Box<T>`. Used where a
// record must hold an optional child of a type that is still incomplete at that point.
template <class T>
class MaybeBox {
public:
    MaybeBox() = default;
    MaybeBox(std::nullopt_t) {}  // NOLINT: implicit by design
    MaybeBox(T value) : p_(std::make_unique<T>(std::move(value))) {}  // NOLINT
    MaybeBox(const MaybeBox& other) : p_(other.p_ ? detail::copy_child(*other.p_) : nullptr) {}
    MaybeBox(MaybeBox&&) noexcept = default;
    MaybeBox& operator=(const MaybeBox& other) {
        if (this != &other) {
            auto copy = other.p_ ? detail::copy_child(*other.p_) : nullptr;
            detail::drop_child(p_);
            p_ = std::move(copy);
        }
        return *this;
    }
    MaybeBox& operator=(MaybeBox&& other) noexcept {
        if (this != &other) {
            detail::drop_child(p_);
            p_ = std::move(other.p_);
        }
        return *this;
    }
    ~MaybeBox() { detail::drop_child(p_); }

    bool has_value() const { return p_ != nullptr; }
    explicit operator bool() const { return p_ != nullptr; }
    T& operator*() { return *p_; }
    const T& operator*() const { return *p_; }
    T* operator->() { return p_.get(); }
    const T* operator->() const { return p_.get(); }
    // The child, or nullptr when absent.
    const T* get() const { return p_.get(); }
    T* get() { return p_.get(); }
    void reset() { detail::drop_child(p_); }

    friend bool operator==(const MaybeBox& a, const MaybeBox& b) {
        if (!a.p_ || !b.p_) return !a.p_ && !b.p_;
        return with_stack([&] { return *a.p_ == *b.p_; });
    }

private:
    std::unique_ptr<T> p_;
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
        if (this != &other) {
            drop();
            Base::operator=(std::move(other));
        }
        return *this;
    }
    Nodes& operator=(Base other) noexcept {
        drop();
        Base::operator=(std::move(other));
        return *this;
    }
    Nodes& operator=(std::initializer_list<T> list) { return *this = Base(list); }
    ~Nodes() { drop(); }

    friend bool operator==(const Nodes& a, const Nodes& b) {
        return with_stack([&] { return static_cast<const Base&>(a) == static_cast<const Base&>(b); });
    }

private:
    void drop() noexcept {
        if (this->empty()) return;
        if (drop_with_stack([this]() noexcept { this->clear(); })) return;
        // No stack for the children: they are kept, undestroyed, in a list of their own.
        if (new (std::nothrow) Base(std::move(static_cast<Base&>(*this))) == nullptr) this->clear();
    }
};

}  // namespace vorn::platform
