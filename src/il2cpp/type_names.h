#pragma once
// Runtime type names as the signature checks compare them.

#include <string>
#include <string_view>
#include <vector>

namespace corvantile::il2cpp {

// The runtime writes nested types with '/' or '+'; the checks compare dotted names.
std::string normalize_type_name(std::string_view type_name);

// ["A", "B"]: each name quoted in one line (one_line), a quote or backslash inside escaped with a
// backslash; "[]" when empty.
std::string format_type_name_list(const std::vector<std::string>& names);

inline constexpr std::string_view UNEXPECTED_SIGNATURE = ": unexpected signature ";

// "<class>.<method>: unexpected signature <list>"
std::string unexpected_signature_text(std::string_view class_name, std::string_view method_name,
                                      const std::vector<std::string>& actual_names);

// OnDecideSuccession's shape: (System.Boolean, ...TrainedCharaData, System.Boolean), by containment,
// so the runtime's nested form of the middle type passes unnormalised.
bool matches_decide_succession_signature(const std::vector<std::string>& names);
// WorkTrainedCharaData.Get's shape: (System.Int32, System.Boolean), by containment.
bool matches_trained_chara_get_signature(const std::vector<std::string>& names);

}  // namespace corvantile::il2cpp
