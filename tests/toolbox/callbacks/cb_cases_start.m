% Three objects with callbacks at once, then back to the prompt: lines
% with a callback that raises on COM2, a byte count that does not divide
% the burst on COM3, a callback that deletes its object on COM1.
global cb_deleting_calls
cb_deleting_calls = 0;
b = uartboxport('COM2', 115200, 'UserData', {});
c = uartboxport('COM3', 115200);
d = uartboxport('COM1', 115200);
lastwarn('');
configureCallback(b, 'terminator', @cb_lines);
configureCallback(c, 'byte', 7, @cb_bytes);
configureCallback(d, 'terminator', @cb_deleting);
check(strcmp(c.BytesAvailableFcnMode, 'byte') && c.BytesAvailableFcnCount == 7 && uartboxcallbacks() == 3, ...
      'three objects with callbacks');
writeline(b, 'SEND 310A320A +100 330A340A +100 350A');
writeline(c, 'BURST 1000 3');
writeline(d, 'SEND 610A620A630A');
