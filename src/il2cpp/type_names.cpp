#include "il2cpp/type_names.h"

#include "support/text.h"

namespace corvantile::il2cpp {
namespace {

constexpr std::string_view BOOLEAN_TYPE = "System.Boolean";
constexpr std::string_view INT32_TYPE = "System.Int32";
constexpr std::string_view TRAINED_CHARA_DATA_TYPE = "TrainedCharaData";

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

std::string normalize_type_name(std::string_view type_name) {
    std::string normalized(type_name);
    for (char& c : normalized) {
        if (c == '+' || c == '/') c = '.';
    }
    return normalized;
}

std::string format_type_name_list(const std::vector<std::string>& names) {
    std::string list = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) list += ", ";
        std::string escaped;
        for (char c : names[i]) {
            if (c == '"' || c == '\\') escaped += '\\';
            escaped += c;
        }
        list += '"';
        list += one_line(escaped);
        list += '"';
    }
    list += ']';
    return list;
}

std::string unexpected_signature_text(std::string_view class_name, std::string_view method_name,
                                      const std::vector<std::string>& actual_names) {
    std::string text(class_name);
    text += '.';
    text += method_name;
    text += UNEXPECTED_SIGNATURE;
    text += format_type_name_list(actual_names);
    return text;
}

bool matches_decide_succession_signature(const std::vector<std::string>& names) {
    return names.size() == 3 && contains(names[0], BOOLEAN_TYPE) && contains(names[1], TRAINED_CHARA_DATA_TYPE) &&
           contains(names[2], BOOLEAN_TYPE);
}

bool matches_trained_chara_get_signature(const std::vector<std::string>& names) {
    return names.size() == 2 && contains(names[0], INT32_TYPE) && contains(names[1], BOOLEAN_TYPE);
}

}  // namespace corvantile::il2cpp
