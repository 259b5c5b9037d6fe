function text = uartboxdevice(varargin)
% UARTBOXDEVICE  The compiled helper of uartboxports on Linux: what a port
% name opens and why it would or would not open, by the rules uartbox's own
% open applies. It opens nothing. Call uartboxports instead, which reads
% the helper's answer and prints or returns it.
%
% See also: uartboxports, uartbox.

% This file holds the help text, so that help and the package's index have
% one; the compiled uartboxdevice beside it runs in its place.
text = [];
error('uartbox:notCompiled', ['uartboxdevice: the compiled helper is not beside %s; ' ...
      'install the package again (pkg install), which builds it on Linux.'], ...
      [mfilename('fullpath') '.m']);
end
