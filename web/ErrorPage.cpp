/*
 * Wraps the status code in a small HTML template, so that 404 asks for the i18n text error404, and
 * lets PageBuilder::fill turn it into the answer's body.
 */
#include "web/ErrorPage.h"

#include <memory>

#include "core/Exception.h"
#include "core/Log.h"
#include "web/HTTPRequest.h"
#include "web/HTTPResponse.h"
#include "web/PageBuilder.h"

void ErrorPage::dress(HTTPResponse& response, HTTPRequest& request) {
  if (response.status() < 400) return;
  std::string code = std::to_string(response.status());
  std::string heading = "Error " + code + ": " + response.statusText();
  std::string page = "<!DOCTYPE html>\n<html>\n<head>\n<title>@PRODUCT@ - " + heading +
                     "</title>\n</head>\n<body>\n<h1>" + heading + "</h1>\n<p><i18n>error" + code +
                     "</i18n></p>\n<p><a href=\"/status.html\"><i18n>errorBack</i18n></a></p>\n" +
                     "</body>\n</html>\n";
  try {
    // fill() finishes before setContent() is entered, so when it throws the response still holds
    // its earlier body.
    response.setContent(PageBuilder::fill(std::move(page), request, "", 0), "text/html");
  } catch (Exception* e) {
    std::unique_ptr<Exception> owned(e);
    theLog.print(4, STR + "ErrorPage: " + e->getMessage());
  }
}
