// The error pages of the web interface (404, 501) in the site's dress: the
// same head, header with the menu and footer as every other page, the
// heading "Error 404: Not Found", a sentence in the browser's language and a
// way back to the status page. Should the template engine fail (a web
// directory without its includes), the plain page of HTTPResponse stays.
#pragma once

class HTTPRequest;
class HTTPResponse;

class ErrorPage {
 public:
  // Replaces the body of an error answer (status 400 and above) by the
  // dressed page; other answers are left alone.
  static void dress(HTTPResponse& response, HTTPRequest& request);
};
