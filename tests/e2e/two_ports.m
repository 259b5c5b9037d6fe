% Two ports at once in one Octave: uartbox's call forms on COM1 and a
% uartboxport object on COM2, each with its own reader and buffer. Requests
% and bursts both ways on each, interleaved; then clearing one leaves the
% other receiving, both ways round, and the two never share a port.
% Prints one line per step. uartboxcopy, which once made the second port
% from a copy of uartbox, only says how to move.
try
  uartboxcopy('e2e2');
catch err
  printf('uartboxcopy: %s, %d\n', err.identifier, ~isempty(strfind(err.message, 'uartboxport(port, baud)')));
end
uartbox('COM1', 115200, 8, 0, 1, 0, 10);
two = uartboxport('COM2', 115200, 'Timeout', 10);
printf('ids: %s | %s\n', port_request(@uartbox, 'ID?', '^ID '), writeread(two, 'ID?'));

% Both devices send at once; each side gets its own device's bytes only.
uartbox(uint8(sprintf('BURST 6000 1\n')));
writeline(two, 'BURST 6000 2');
got1 = port_read(@uartbox, 6000);
got2 = read(two, 6000);
printf('bursts: %d %d\n', isequal(got1, simseq(6000, 1)), isequal(got2, simseq(6000, 2)));

% Clearing uartbox closes COM1 only: COM2 goes on both ways.
writeline(two, 'STREAM TEXT');
clear uartbox
n = numel(read(two, 300));
writeline(two, 'STREAM OFF');
writeline(two, 'ECHO still here');
echoed = readline(two);
t0 = tic;
while ~strcmp(echoed, 'still here') && toc(t0) < 5   % stream lines before it
  echoed = readline(two);
end
printf('after clear of uartbox: COM2 %d, %s\n', n == 300, echoed);

% And the other way round, with COM1 open again.
uartbox('COM1', 115200, 8, 0, 1, 0, 10);
clear two
printf('after clear of the object: COM1 %s\n', port_request(@uartbox, 'PING', '^PONG$'));
% A port uartbox holds is no object's, and the object's port opens again.
said = '';
try
  one = uartboxport('COM1', 115200);
catch err
  said = err.identifier;
end
printf('COM1 for an object too: %s\n', said);
two = uartboxport('COM2', 115200);
printf('reopened: %s\n', writeread(two, 'PING'));
clear uartbox
clear two
