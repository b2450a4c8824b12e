#include "testkit/selection_plans.h"

namespace corvantile::testkit {

std::string trainee_plan(std::uint64_t revision, std::int32_t card_id) {
    return "{\"revision\":" + std::to_string(revision) + ",\"trainee\":{\"card_id\":" + std::to_string(card_id) +
           ",\"base_chara_id\":" + std::to_string(card_id / 100) + "}}";
}

std::string parents_plan(std::uint64_t revision, std::string_view parents) {
    return "{\"revision\":" + std::to_string(revision) + ",\"parents\":" + std::string(parents) + "}";
}

}  // namespace corvantile::testkit
