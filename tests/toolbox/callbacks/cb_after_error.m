% After an error at the prompt the object f and its callback are still
% there; delete takes both. Then an object with a callback is left for
% Octave's exit, which must end cleanly.
check(uartboxcallbacks() == 1, 'the callback survived the error');
delete(f);
clear f
check(uartboxcallbacks() == 0 && isempty(engine_ports()), 'nothing left after the error and delete');
g = uartboxport('COM2', 115200);
configureCallback(g, 'terminator', @cb_lines);
disp('done')
