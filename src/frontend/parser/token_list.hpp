#pragma once
// The parser's token list: indexed like a vector, and spliced where definitions expand without
// moving every token after the splice. The tokens sit in one buffer with a gap at the place of the
// last splice; the parser reads forward from there, so each token crosses the gap about once and
// a program of many calls expands in time linear in its tokens.

#include <compare>
#include <cstddef>
#include <iterator>
#include <span>
#include <vector>

#include "frontend/lexer.hpp"

namespace vorn::frontend::parser {

class TokenList {
public:
    class const_iterator;

    TokenList() = default;
    TokenList(std::vector<lexer::Token> tokens) : buf_(std::move(tokens)) {}  // NOLINT: a vector is a list

    std::size_t size() const { return buf_.size() - gap_len_; }
    bool empty() const { return size() == 0; }
    const lexer::Token& operator[](std::size_t i) const { return buf_[at(i)]; }
    lexer::Token& operator[](std::size_t i) { return buf_[at(i)]; }
    const lexer::Token& back() const { return (*this)[size() - 1]; }

    // Replaces the tokens [start, after) by `replacement`; the tokens after them take indices
    // shifted by the change in length. Costs the replacement's length and the distance the gap
    // travels from the last splice.
    void replace(std::size_t start, std::size_t after, std::vector<lexer::Token> replacement);
    // The tokens [start, after) as one run in memory. The gap may move out of the run, so a run
    // stays valid only until the next `range` or `replace`.
    std::span<const lexer::Token> range(std::size_t start, std::size_t after) const;

    const_iterator begin() const;
    const_iterator end() const;

private:
    std::size_t at(std::size_t i) const { return i < gap_ ? i : i + gap_len_; }
    // Moves the gap to stand before token `to`.
    void move_gap(std::size_t to) const;

    // The gap only moves tokens within the buffer, which leaves the list itself as it is.
    mutable std::vector<lexer::Token> buf_;
    mutable std::size_t gap_ = 0;  // the index of the token that follows the gap
    mutable std::size_t gap_len_ = 0;
};

class TokenList::const_iterator {
public:
    using iterator_category = std::random_access_iterator_tag;
    using iterator_concept = std::random_access_iterator_tag;
    using value_type = lexer::Token;
    using difference_type = std::ptrdiff_t;
    using pointer = const lexer::Token*;
    using reference = const lexer::Token&;

    const_iterator() = default;
    const_iterator(const TokenList* list, std::size_t i) : list_(list), i_(static_cast<difference_type>(i)) {}

    reference operator*() const { return (*list_)[static_cast<std::size_t>(i_)]; }
    pointer operator->() const { return &**this; }
    reference operator[](difference_type n) const { return *(*this + n); }
    const_iterator& operator++() { return *this += 1; }
    const_iterator operator++(int) {
        const_iterator old = *this;
        ++*this;
        return old;
    }
    const_iterator& operator--() { return *this -= 1; }
    const_iterator operator--(int) {
        const_iterator old = *this;
        --*this;
        return old;
    }
    const_iterator& operator+=(difference_type n) {
        i_ += n;
        return *this;
    }
    const_iterator& operator-=(difference_type n) {
        i_ -= n;
        return *this;
    }
    friend const_iterator operator+(const_iterator it, difference_type n) { return it += n; }
    friend const_iterator operator+(difference_type n, const_iterator it) { return it += n; }
    friend const_iterator operator-(const_iterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) { return a.i_ - b.i_; }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.i_ == b.i_; }
    friend std::strong_ordering operator<=>(const const_iterator& a, const const_iterator& b) { return a.i_ <=> b.i_; }

private:
    const TokenList* list_ = nullptr;
    difference_type i_ = 0;
};

inline TokenList::const_iterator TokenList::begin() const { return {this, 0}; }
inline TokenList::const_iterator TokenList::end() const { return {this, size()}; }

}  // namespace vorn::frontend::parser
