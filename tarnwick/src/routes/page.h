// The page frame of the server-rendered pages: the data every page carries,
// and the two ways a template is answered (whole page or HTMX fragment).
// Both render into memory first, so a failing template sends nothing of
// itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/tmpl/tmpl.h"

namespace tarnwick::routes {

// The fields common to every page, in order: SiteTitle, SiteDesc, SiteURL,
// Lang, Theme, Version, AllowRegister, AdminUID, User, IsAdmin, Title,
// MetaDesc, CanonicalURL, SchemaJSON, HeadExtra. A page adds its own after.
platform::tmpl::Record newPageData(platform::http::Request& req, const std::string& title);

// Answers with the named page of the site theme: 200 and the page, or 500
// with the text that says what failed.
platform::http::Response renderPage(platform::http::Request& req, std::string_view name,
                                    const platform::tmpl::Record& record);
// The same for an HTMX fragment ("template error" / "render error").
platform::http::Response renderPartial(platform::http::Request& req, std::string_view name,
                                       const platform::tmpl::Value& record);

// A form value by name: the query first, then the body (URL-encoded or
// multipart).
std::string formValue(platform::http::Request& req, std::string_view name);

}  // namespace tarnwick::routes
