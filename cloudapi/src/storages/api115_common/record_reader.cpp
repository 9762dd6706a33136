/*
 * Opens a JSON object or array as a record and finds its members by name, so that readers built on
 * it need not know which shape arrived. open settles the shape and the array length once, and get
 * relies on that when it indexes.
 */
#include "storages/api115_common/record_reader.hpp"

namespace cloudapi::storages::api115_common {

using kit::CoreError;
using kit::ErrorKind;
using kit::OrderedJson;
using kit::Result;
using kit::fail;
using kit::make_error;

Result<RecordReader> RecordReader::open(const OrderedJson& value,
                                        std::initializer_list<std::string_view> fields,
                                        std::string_view what) {
    // The reader holds a pointer to value and views of the names, so both must outlive it.
    if (value.is_object()) return RecordReader(value, std::vector<std::string_view>(fields));
    if (value.is_array()) {
        if (value.size() != fields.size()) {
            return fail(make_error(ErrorKind::JsonError,
                                   std::string(what) + ": the array form needs every member in order"));
        }
        return RecordReader(value, std::vector<std::string_view>(fields));
    }
    return fail(make_error(ErrorKind::JsonError, std::string(what) + ": expected an object or an array"));
}

const OrderedJson* RecordReader::get(std::string_view key) const {
    const OrderedJson* field = nullptr;
    if (value_->is_object()) {
        auto it = value_->find(key);
        if (it != value_->end()) field = &*it;
    } else {
        // The position of the name is the index of the value. A name not passed to open is never
        // found in an array, though it can be in an object.
        for (std::size_t i = 0; i < fields_.size(); ++i) {
            if (fields_[i] == key) {
                field = &(*value_)[i];
                break;
            }
        }
    }
    return field && !field->is_null() ? field : nullptr;
}

CoreError RecordReader::missing(std::string_view key) {
    return make_error(ErrorKind::JsonError, "missing field " + std::string(key));
}

}  // namespace cloudapi::storages::api115_common
