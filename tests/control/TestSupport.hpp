#pragma once
// Small helpers the control tests share.

#include "common/Eventually.hpp"
#include "backend/BackendError.hpp"

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace virerud::control {

using testing::Eventually;

// A code in digits is the back end's refusal with that code; any other text a call that got no answer.
inline backend::BackendError Failure(const std::string& code) {
    if (!code.empty() && code.find_first_not_of("0123456789") == std::string::npos)
        return backend::BackendError::Refusal(std::stoll(code));
    return backend::BackendError::NoAnswer(code, false);
}

}  // namespace virerud::control
