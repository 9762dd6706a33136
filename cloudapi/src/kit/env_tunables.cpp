/*
 * Reads environment variables through one mutex-guarded cache and turns their texts into tunables.
 * Every accessor goes through env_text, which asks the environment once per name and remembers
 * absence too. The parsers and the "_from" functions work on the values passed in, so they depend
 * on no cached state. The trimmed root path and the run-after-start flag sit in function statics,
 * fixed at their first call.
 */
#include "kit/env_tunables.hpp"

#include "kit/utf8.hpp"

#include <cstdlib>
#include <cmath>
#include <mutex>
#include <unordered_map>

namespace cloudapi::kit {

namespace {

struct EnvCache {
    std::mutex mutex;
    // Node-based: references to values stay valid while other names are added.
    std::unordered_map<std::string, std::optional<std::string>> values;
};

EnvCache& env_cache() {
    static EnvCache cache;
    return cache;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Consumes a run of decimal digits and returns how many there were.
std::size_t skip_digits(std::string_view text, std::size_t& pos) {
    std::size_t start = pos;
    while (pos < text.size() && is_digit(text[pos]))
        ++pos;
    return pos - start;
}

}  // namespace

const std::optional<std::string>& env_text(std::string_view name) {
    auto& cache = env_cache();
    // Held across lookup, getenv and insert, so two threads asking for a new name cannot both add
    // it. Callers use the returned reference after the lock is gone, which works because entries
    // are never changed or erased.
    std::lock_guard lock(cache.mutex);
    std::string key(name);
    if (auto it = cache.values.find(key); it != cache.values.end())
        return it->second;
    std::optional<std::string> value;
    if (const char* raw = std::getenv(key.c_str()); raw && is_valid_utf8(raw))
        value = raw;
    return cache.values.emplace(std::move(key), std::move(value)).first->second;
}

// Checks the form by hand first, since from_chars alone would also accept "inf" and "nan". For
// "+2.5e3" the scan ends at 6, the size of the text, then the sign is dropped and 2500 results.
std::optional<double> parse_fractional_tunable(std::string_view text) {
    std::size_t pos = 0;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-'))
        ++pos;
    std::size_t mantissa_digits = skip_digits(text, pos);
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        mantissa_digits += skip_digits(text, pos);
    }
    // One digit on either side of the point is enough: "5." and ".5" pass, "." and "+" do not.
    if (mantissa_digits == 0)
        return std::nullopt;
    if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
        ++pos;
        if (pos < text.size() && (text[pos] == '+' || text[pos] == '-'))
            ++pos;
        if (skip_digits(text, pos) == 0)
            return std::nullopt;
    }
    if (pos != text.size())
        return std::nullopt;

    // from_chars takes no leading "+"; the form was checked above.
    if (text.front() == '+')
        text.remove_prefix(1);
    double value = 0.0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Overflow such as "1e999" arrives here as an error code.
    if (ec != std::errc{} || end != text.data() + text.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

double env_fractional(std::string_view name, double default_value) {
    const auto& text = env_text(name);
    if (!text)
        return default_value;
    return parse_fractional_tunable(*text).value_or(default_value);
}

const std::optional<std::string>& protected_mountpoint() {
    return env_text("PROTECTED_MOUNTPOINT");
}

std::optional<std::string> local_root_path_from(std::optional<std::string> raw) {
    if (raw) {
        while (!raw->empty() && raw->back() == '/')
            raw->pop_back();
    }
    return raw;
}

const std::optional<std::string>& local_root_path() {
    static const std::optional<std::string> value = local_root_path_from(env_text("LOCAL_ROOT_PATH"));
    return value;
}

const std::optional<std::string>& partner_device_type() {
    return env_text("PARTNER_DEVICE_TYPE");
}

bool run_after_start_from(const std::optional<std::string>& raw) {
    // The comparison is case-sensitive: "TRUE" and "1" give false.
    return raw && *raw == "true";
}

bool enable_run_after_start() {
    static const bool value = run_after_start_from(env_text("ENABLE_RUN_AFTER_START"));
    return value;
}

const std::optional<std::string>& hostname_variable() {
    return env_text("HOSTNAME");
}

}  // namespace cloudapi::kit
