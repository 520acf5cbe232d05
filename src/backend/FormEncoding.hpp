#pragma once
// application/x-www-form-urlencoded bodies as the back end reads them: keys in ascending byte
// order, each value of a key in the order it was added, space written as "+".

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace virerud::backend {

class Form {
public:
    // Adds a value; a key added twice is sent twice.
    Form& Add(std::string key, std::string value);
    std::string Encode() const;

private:
    std::map<std::string, std::vector<std::string>> values_;  // std::string orders by byte
};

// Percent-encoding for query keys and values: letters, digits and "-_.~" stay, space is "+".
std::string QueryEscape(std::string_view text);

}  // namespace virerud::backend
