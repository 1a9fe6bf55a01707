// Balance types: the load-balancing strategy stored with each record
// (`RecordInfo.balance_type`); the first item of a set decides for the whole
// set. Any value not listed here is balanced like BalanceRoundRobin.
#pragma once

#include <cstdint>

namespace vantor::consts::balance {

using Type = uint32_t;

inline constexpr Type BalanceAll = 1;                  // the whole set, in stored order
inline constexpr Type BalanceRoundRobin = 2;           // one record per query, rotating
inline constexpr Type BalanceWeightRoundRobin = 3;     // the whole set, in stored order
inline constexpr Type BalanceIntelligentAnalysis = 4;  // the whole set, in stored order

}  // namespace vantor::consts::balance
