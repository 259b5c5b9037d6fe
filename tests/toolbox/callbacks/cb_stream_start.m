% The streaming example against COM1, whose sine lines end in CR/LF: set
% up, then back to the prompt, where the callback runs.
more off
s = uartboxport('COM1', 115200);
writeline(s, 'RATE 500');
check(strcmp(readline(s), 'OK'), 'the rate set');
writeline(s, 'STREAM TEXT');
check(strcmp(readline(s), 'OK'), 'the stream on');
configureTerminator(s, 'CR/LF', 'LF');
s.UserData = struct('Data', [], 'K', [], 'EventBytes', [], 'Count', 0, 'Wanted', 1000);
configureCallback(s, 'terminator', @cb_sine);
check(strcmp(s.BytesAvailableFcnMode, 'terminator') && isequal(s.BytesAvailableFcn, @cb_sine) ...
      && uartboxcallbacks() == 1, 'the callback configured');
