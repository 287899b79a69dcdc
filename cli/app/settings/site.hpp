// The maker's built-in addresses. Each is a build setting (see CMakeLists.txt).
#pragma once

#include <string>

namespace tovrin::app {

/// The program's version ("0.1.1"), the project's version in the build.
std::string program_version();
/// The user agent of every request the program makes: "tovrin/{version}".
std::string program_user_agent();

/// The maker's website, e.g. "https://tovrin.net".
std::string website_address();
/// The website's host name alone, as the help texts name it.
std::string website_host();
/// The host name of the public model catalog service that `code models --refresh` reads.
std::string catalog_service_host();
/// The public model catalog service's document that `code models --refresh`
/// fetches: TOVRIN_CATALOG_SERVICE when it holds an http(s) address (tests point
/// it at a stand-in), else the built-in address.
std::string catalog_service_address();
/// The central server's built-in address.
std::string central_server_address();
/// Where releases are fetched from: TOVRIN_RELEASES when set, else the built-in
/// address; every "/" at its end is cut off.
std::string releases_address();

}  // namespace tovrin::app
