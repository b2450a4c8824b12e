#pragma once
// Classes, methods and fields of the game found by name. Nothing is cached: every call asks the
// runtime again. All of these need the required table (il2cpp::init must have succeeded) and are
// meant for install steps and once-per-screen driver steps, not for per-frame use.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "il2cpp/api.h"
#include "support/result.h"

namespace corvantile::il2cpp {

inline constexpr std::string_view CLASS_MISSING = ": class missing";
inline constexpr std::string_view METHOD_MISSING = "): method missing";
inline constexpr std::string_view CODE_MISSING = ": code missing";
inline constexpr std::string_view METHOD_NOT_FOUND = ": method not found";
inline constexpr std::string_view COMPILED_METHOD_NULL = ": compiled method is null";

struct CompiledMethod {
    void* code;
    const Method* method;
};

// "Namespace.Class": split at the last '.', the namespace empty without one. Asks every image in
// assembly order; a nested class is reached only through find_nested_class.
Class* find_class(std::string_view full_name);
Class* find_nested_class(Class* outer, std::string_view name);
const Method* find_method(Class* klass, std::string_view name, std::int32_t parameter_count);
// Byte distance from the start of the managed object, header included.
std::optional<std::size_t> field_offset(Class* klass, std::string_view name);
Class* object_class(Object* object);
// The class of a field's declared type; null without the field or where the runtime cannot say.
Class* field_class(Class* klass, std::string_view name);
// Whether a field holds an object reference: its class is known and is no value type. A field whose
// class the runtime cannot tell is not taken for one, so that its bytes are never followed.
bool field_holds_reference(Class* klass, std::string_view name);
// Whether a field holds a reference to an array whose elements are object references too.
bool field_holds_reference_array(Class* klass, std::string_view name);
// One entry per parameter, as the runtime writes it; "?" where it gives no type or no name.
std::vector<std::string> param_type_names(const Method* method);
// A type's name through `get_name` (an il2cpp_type_get_name), as UTF-8 with invalid bytes replaced;
// none without a type or a name. The runtime allocates each such text for its caller, so it is
// released with il2cpp_free where the runtime offers that, and left to the runtime otherwise.
std::optional<std::string> type_name(type_get_name_fn get_name, const Type* type);

// "<class>: class missing", "<class>.<method>(<count>): method missing", "<class>.<method>: code missing".
Result<CompiledMethod> resolve_method_code(std::string_view class_name, std::string_view method_name,
                                           std::int32_t parameter_count);
// "<method>: method not found", "<method>: compiled method is null".
Result<CompiledMethod> resolve_compiled_method(Class* klass, std::string_view method_name,
                                               std::int32_t parameter_count);

}  // namespace corvantile::il2cpp
