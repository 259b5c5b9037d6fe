% ErrorOccurredFcn alone, on COM4, whose device then goes with a byte
% still unread.
e = uartboxport('COM4', 115200, 'UserData', struct('Calls', 0, 'Event', []));
writeline(e, 'SEND 41');
wait_bytes(e, 1, 5);
e.ErrorOccurredFcn = @cb_gone;
check(uartboxcallbacks() == 1, 'ErrorOccurredFcn alone puts the object on the list');
system(['kill ' getenv('TB_SIM4')]);
