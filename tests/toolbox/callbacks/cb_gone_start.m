% ErrorOccurredFcn alone, on COM4, whose device then goes.
e = uartboxport('COM4', 115200, 'UserData', struct('Calls', 0, 'Event', []));
e.ErrorOccurredFcn = @cb_gone;
check(uartboxcallbacks() == 1, 'ErrorOccurredFcn alone puts the object on the list');
system(['kill ' getenv('TB_SIM4')]);
