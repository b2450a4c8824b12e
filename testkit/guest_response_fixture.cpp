/*
 * Builds one MessagePack response in two passes: character records go into a scratch writer until
 * it is big enough, then an envelope is written that declares their count and takes their bytes in
 * unchanged. Every variable value is drawn from one generator handed by reference through the
 * helpers, so adding or removing a draw shifts the values after it. MessagePack containers have no
 * end marker, so the count given to a map or array must equal the entries written after it,
 * including those added by a helper.
 */
#include "testkit/guest_response_fixture.h"

#include <string>

#include "testkit/msgpack_writer.h"

namespace corvantile::testkit {
namespace {

// A linear congruential generator whose 64-bit state wraps on overflow. It needs no library
// distribution, whose results may differ between standard libraries.
class Numbers {
public:
    // The seed is scrambled in 32-bit arithmetic, which wraps, and only then widened. Seed 0 gives
    // state 1.
    explicit Numbers(std::uint32_t seed) : state_(seed * 2654435761u + 1) {}
    // Steps the state, then reduces it to 0 through limit - 1. A limit of 0 would divide by zero.
    std::uint32_t below(std::uint32_t limit) {
        state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
        // The low bits of such a generator repeat after short cycles, so the top 31 bits are used.
        return static_cast<std::uint32_t>(state_ >> 33) % limit;
    }

private:
    std::uint64_t state_;
};

// Ids run from 100 to 3000099, so they can take any form from the one-byte to the 32-bit one.
void write_factors(MsgpackWriter& w, Numbers& numbers, int count) {
    w.array(count);
    for (int i = 0; i < count; ++i) {
        w.map(2).string("factor_id").integer(100 + numbers.below(3000000)).string("level").integer(1 + numbers.below(3));
    }
}

// Values run from 1 to 300, which covers the one-byte, 8-bit and 16-bit integer forms.
void write_saddles(MsgpackWriter& w, Numbers& numbers, int count) {
    w.array(count);
    for (int i = 0; i < count; ++i) w.integer(1 + numbers.below(300));
}

void write_parent(MsgpackWriter& w, Numbers& numbers, int position) {
    // Six pairs: the four integers below and the two arrays whose keys are written just before
    // their helpers run.
    w.map(6)
        .string("position_id").integer(position)
        .string("card_id").integer(100101 + numbers.below(200) * 100)
        .string("rank").integer(numbers.below(20))
        .string("rarity").integer(1 + numbers.below(5))
        .string("factor_info_array");
    write_factors(w, numbers, 6);
    w.string("win_saddle_id_array");
    write_saddles(w, numbers, 8);
}

void write_record(MsgpackWriter& w, Numbers& numbers, std::uint32_t trained_chara_id, std::int64_t owner) {
    // The 24 pairs run down to "scenario_id" at the end of the function. More than 15 pairs need
    // the 16-bit map header. "chara_grade" lies between -20 and -1, within the -32 to -1 that the
    // one-byte negative form holds.
    w.map(24)
        .string("trained_chara_id").integer(trained_chara_id)
        .string("viewer_id").integer(owner)
        .string("owner_viewer_id").integer(owner)
        .string("card_id").integer(100101 + numbers.below(200) * 100)
        .string("rank").integer(numbers.below(20))
        .string("rank_score").integer(numbers.below(40000))
        .string("talent_level").integer(1 + numbers.below(5))
        .string("is_locked").boolean(numbers.below(2) == 1)
        .string("create_time").string("2024-0" + std::to_string(1 + numbers.below(9)) + "-1" +
                                      std::to_string(numbers.below(10)) + " 12:34:56")
        .string("speed").integer(numbers.below(2000))
        .string("stamina").integer(numbers.below(2000))
        .string("power").integer(numbers.below(2000))
        .string("guts").integer(numbers.below(2000))
        .string("wiz").integer(numbers.below(2000))
        .string("proper_distance_long").integer(numbers.below(8))
        .string("proper_ground_turf").integer(numbers.below(8))
        .string("running_style").integer(numbers.below(4))
        .string("chara_grade").signed_integer(-1 - static_cast<int>(numbers.below(20)), MsgpackWidth::fixed)
        .string("nickname_id").integer(numbers.below(2) == 1 ? 0 : 70000 + numbers.below(100000))
        .string("factor_info_array");
    write_factors(w, numbers, 12);
    w.string("win_saddle_id_array");
    write_saddles(w, numbers, 14);
    w.string("skill_array").array(10);
    for (int i = 0; i < 10; ++i) w.map(2).string("skill_id").integer(200000 + numbers.below(10000)).string("level").integer(1);
    // Two nested parents, told apart by position 10 and 20.
    w.string("succession_chara_array").array(2);
    write_parent(w, numbers, 10);
    write_parent(w, numbers, 20);
    w.string("scenario_id").integer(1 + numbers.below(4));
}

}  // namespace

std::vector<std::uint8_t> guest_like_response(std::size_t minimum_size, std::string_view array_key, std::uint32_t seed) {
    Numbers numbers(seed);
    // The body is written first to learn the record count, which the array header needs.
    MsgpackWriter records;
    std::uint32_t count = 0;
    // The size is tested before each record, so the last one may overshoot the minimum, and a
    // minimum of 0 gives an empty array. Only record bytes count here; the envelope comes on top.
    while (records.bytes().size() < minimum_size) {
        // Ids go 1000, 1007, 1014 and so on, while owners repeat after 64 records: record 64 has
        // the owner of record 0.
        write_record(records, numbers, 1000 + count * 7, 100000000000 + count % 64);
        ++count;
    }
    MsgpackWriter w;
    // The record bytes are already encoded, so they follow the array header raw; writing them as a
    // string would add a header of their own.
    w.map(2)
        .string("data_headers").map(4)
            .string("viewer_id").integer(123456789012)
            .string("sid").string("0123456789abcdef0123456789abcdef")
            .string("servertime").integer(1700000000)
            .string("result_code").integer(1)
        .string("data").map(1)
            .string("succession_trained_chara_data").map(2)
                .string(array_key).array(count)
                .raw(std::string_view(reinterpret_cast<const char*>(records.bytes().data()), records.bytes().size()))
                .string("summary_user_info_array").array(64);
    // These are the same 64 ids the records cycle through, so each record's owner has an entry
    // here, even when there are fewer than 64 records.
    for (int i = 0; i < 64; ++i) {
        w.map(3)
            .string("viewer_id").integer(100000000000 + i)
            .string("name").string("Trainer " + std::to_string(i))
            .string("honor_id").integer(numbers.below(1000));
    }
    return w.bytes();
}

}  // namespace corvantile::testkit
