#pragma once
// "selection.plan" payload texts as a browser writes them, for the coordinator and driver tests.

#include <cstdint>
#include <string>
#include <string_view>

namespace corvantile::testkit {

// A plan of `revision` wanting the trainee card `card_id`, whose base character is its first digits
// (card_id / 100).
std::string trainee_plan(std::uint64_t revision, std::int32_t card_id);

// A plan of `revision` wanting `parents`, a JSON object text.
std::string parents_plan(std::uint64_t revision, std::string_view parents);

}  // namespace corvantile::testkit
