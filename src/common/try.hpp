// Passing errors up through functions that return std::expected, so a caller
// reads as its steps, each one call plus its error return. The error of the
// called expression must convert to the error type of the enclosing function.
//
//   VESK_TRY(expr);               evaluates `expr`; returns its error, if any.
//   VESK_TRY_ASSIGN(target, expr) also moves the value into an existing `target`.
//   VESK_TRY_LET(name, expr);     also declares `name`, a reference to the value
//                                 (which lives as long as the enclosing scope).
#pragma once

#include <expected>
#include <utility>

#define VESK_TRY(expr)                                                \
  do {                                                                \
    auto&& _vesk_r = (expr);                                          \
    if (!_vesk_r) return std::unexpected(std::move(_vesk_r).error()); \
  } while (0)

#define VESK_TRY_ASSIGN(target, expr)                                 \
  do {                                                                \
    auto _vesk_r = (expr);                                            \
    if (!_vesk_r) return std::unexpected(std::move(_vesk_r).error()); \
    target = std::move(*_vesk_r);                                     \
  } while (0)

#define VESK_TRY_LET(name, expr)                                                          \
  auto name##_vesk_result = (expr);                                                       \
  if (!name##_vesk_result) return std::unexpected(std::move(name##_vesk_result).error()); \
  auto& name = *name##_vesk_result
