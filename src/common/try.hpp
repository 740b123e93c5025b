// Passing errors up: VESK_TRY_ASSIGN(target, expr) evaluates `expr` (a
// std::expected), returns its error from the enclosing function when it has
// one, and otherwise moves its value into `target`.
#pragma once

#include <expected>
#include <utility>

#define VESK_TRY_ASSIGN(target, expr)                      \
  do {                                                     \
    auto _vesk_r = (expr);                                 \
    if (!_vesk_r) return std::unexpected(_vesk_r.error()); \
    target = std::move(*_vesk_r);                          \
  } while (0)
