% Two ports at once in one Octave: uartbox on COM1 and a copy made by
% uartboxcopy on COM2, each with its own reader and ring. Requests and
% bursts both ways on each, interleaved; then clearing one leaves the
% other receiving, both ways round. Prints one line per step.
[two, name] = uartboxcopy('e2e2');
printf('copy: %s %s, in a folder of tempdir: %d\n', name, func2str(two), strncmp(which(name), tempdir(), numel(tempdir())));
uartbox('COM1', 115200, 8, 0, 1, 0, 10);
two('COM2', 115200, 8, 0, 1, 0, 10);
printf('ids: %s | %s\n', port_request(@uartbox, 'ID?', '^ID '), port_request(two, 'ID?', '^ID '));

% Both devices send at once; each ring gets its own device's bytes only.
uartbox(uint8(sprintf('BURST 6000 1\n')));
two(uint8(sprintf('BURST 6000 2\n')));
got1 = port_read(@uartbox, 6000);
got2 = port_read(two, 6000);
printf('bursts: %d %d\n', isequal(got1, simseq(6000, 1)), isequal(got2, simseq(6000, 2)));

% The copy is used as it is while loaded.
[again, same] = uartboxcopy('e2e2');
printf('again: %s %d\n', same, isequal(func2str(again), func2str(two)));
clear again

% Clearing uartbox closes COM1 only: COM2 goes on both ways. (A handle
% keeps a module loaded in Octave: no handle to uartbox is left here.)
two(uint8(sprintf('STREAM TEXT\n')));
clear uartbox
n = numel(port_read(two, 300));
printf('after clear of uartbox: COM2 %d, %s\n', n >= 300, port_request(two, 'ECHO still here', '^still here$'));
two(uint8(sprintf('STREAM OFF\n')));

% And the other way round, with COM1 open again.
uartbox('COM1', 115200, 8, 0, 1, 0, 10);
clear('two', name)
printf('after clear of %s: COM1 %s\n', name, port_request(@uartbox, 'PING', '^PONG$'));
% The copy opens again after its clear, as uartbox does.
two = uartboxcopy('e2e2');
two('COM2', 115200, 8, 0, 1, 0, 10);
printf('reopened: %s\n', port_request(two, 'PING', '^PONG$'));
clear uartbox
clear('two', name)
