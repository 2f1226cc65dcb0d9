#pragma once

#include <stdexcept>
#include <string>

namespace zq {

/// Base of the failures that the project's own code raises.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// A value had another JSON type than the operation needs.
class JsonTypeError : public Error {
public:
    using Error::Error;
};

/// The data given cannot be taken as a map ("Incompatible data").
class IncompatibleDataError : public Error {
public:
    IncompatibleDataError() : Error("Incompatible data") {}
};

/// The service registry has no object of that type.
class NotRegisteredError : public Error {
public:
    using Error::Error;
};

/// The service registry already has an object of that type.
class AlreadyRegisteredError : public Error {
public:
    using Error::Error;
};

} // namespace zq
