#pragma once

#include <exception>
#include <memory>

namespace arrow4cxx {

// The adapter's own failure (a table that cannot be finished). The message is kept in the
// form it was given and converted to the other width on first request.
class Exception : public std::exception {
public:
    Exception(const char* errMessage, bool logMessage);
    Exception(const wchar_t* errMessage, bool logMessage);
    Exception(const Exception& other);
    Exception& operator=(const Exception& other);
    ~Exception() override;

    const char* what() const noexcept override;
    virtual const wchar_t* whatW() const noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> pImpl;
};

// A cell holding a number beyond what the adapter delivers (a uint64 from 2^63, a decimal
// beyond 64 bits): the value is sound, the range is not.
class OutOfRange : public Exception {
public:
    using Exception::Exception;
};

}  // namespace arrow4cxx
